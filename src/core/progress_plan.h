#pragma once
// Where the progress of every device operation comes from, declared once. The device operations
// report the fixed points below as fractions of their own device work; the operations layer
// (operations.h) turns them into fractions of the whole operation and names the step they
// belong to; front ends show a step name and a percentage and nothing else.
//
// An upgrade as a whole: obtaining the image (cache or download, MD5) is its first 40 %, the
// device work the other 60 %:
//
//   step       device fraction     whole upgrade
//   download   -                   0.00 - 0.40   (no reports: the time is not known)
//   erase      0.00 - 0.03         0.40 - 0.418
//   write      0.03 - 0.80         0.418 - 0.88  (Block 6: the image and its tail)
//   verify     0.80 - 0.90         0.88 - 0.94   (Block 6 read back; no reports meanwhile)
//   write      0.90 - 0.95         0.94 - 0.97   (Block 1)
//   verify     0.95 - 1.00         0.97 - 1.00   (Block 1 read back)
//
// A data reset: erase 0 - 0.2, Block 1 0.2 - 0.5, the blank blocks of Blocks 2, 4 and 5 up to
// 0.65, 0.8 and 0.95, Block 1 read back up to 1.0. A boot-mode write reports nothing.

#include <array>

namespace vexa::progress {

enum class Step { download, erase, write, verify };

// The name a step is shown under: "download", "erase", "write", "verify".
inline constexpr const char *step_name(Step step)
{
    switch (step) {
    case Step::download:
        return "download";
    case Step::erase:
        return "erase";
    case Step::write:
        return "write";
    case Step::verify:
        return "verify";
    }
    return "write";
}

// ---- the upgrade, on the device ----
inline constexpr double FW_START = 0.0;
inline constexpr double FW_ERASED = 0.03;
inline constexpr double FW_PAYLOAD_WRITTEN = 0.8;
inline constexpr double FW_PAYLOAD_VERIFIED = 0.9;
inline constexpr double FW_BLOCK1_WRITTEN = 0.95;
// ---- the data reset, on the device ----
inline constexpr double RESET_START = 0.0;
inline constexpr double RESET_ERASED = 0.2;
inline constexpr double RESET_BLOCK1_WRITTEN = 0.5;
inline constexpr double RESET_BLOCK2_WRITTEN = 0.65;
inline constexpr double RESET_BLOCK4_WRITTEN = 0.8;
inline constexpr double RESET_BLOCK5_WRITTEN = 0.95;
inline constexpr double DONE = 1.0;

struct Span
{
    Step step;
    double from; // device fraction where the step starts
};

inline constexpr std::array<Span, 5> UPGRADE_STEPS = { {
    { Step::erase, FW_START },
    { Step::write, FW_ERASED },
    { Step::verify, FW_PAYLOAD_WRITTEN },
    { Step::write, FW_PAYLOAD_VERIFIED },
    { Step::verify, FW_BLOCK1_WRITTEN },
} };
inline constexpr std::array<Span, 3> RESET_STEPS = { {
    { Step::erase, RESET_START },
    { Step::write, RESET_ERASED },
    { Step::verify, RESET_BLOCK5_WRITTEN },
} };

// The step that a report of device fraction `p` ends: a report is made when its step's work
// is done, so a value on a boundary belongs to the step before it.
template<std::size_t N> constexpr Step step_at(const std::array<Span, N> &steps, double p)
{
    Step step = steps[0].step;
    for (const Span &s : steps)
        if (p > s.from)
            step = s.step;
    return step;
}

// ---- the whole upgrade ----
// Obtaining the image fills the first 40 % of the bar.
inline constexpr double UPGRADE_IMAGE_SHARE = 0.4;
inline constexpr double upgrade_overall(double device_fraction)
{
    return UPGRADE_IMAGE_SHARE + (1.0 - UPGRADE_IMAGE_SHARE) * device_fraction;
}
// From this device fraction on, the window's task announces the verifying phase: the first
// report there is the one after Block 6 was read back (0.9), and Block 1 follows in the same
// phase.
inline constexpr double UPGRADE_VERIFYING_FROM = 0.85;
// From this whole-upgrade fraction on, the window's progress text says "verifying"; no device
// report falls between 0.88 and 0.94, so it agrees with the line above.
inline constexpr double UPGRADE_VERIFYING_SHOWN_FROM = 0.9;

} // namespace vexa::progress
