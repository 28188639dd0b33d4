#pragma once
// Where the progress of every device operation comes from, declared once. The device operations
// report the fixed points below as fractions of their own device work; the operations layer
// (operations.h) turns them into fractions of the whole operation and reports the span they
// end: its step (what the device does, as vexactl names it) and its phase (what the window
// shows); front ends show a step or a phase and a percentage and nothing else.
//
// An upgrade as a whole: obtaining the image (cache or download, MD5) is its first 40 %, the
// device work the other 60 %:
//
//   step       phase      device fraction     whole upgrade
//   download   download   -                   0.00 - 0.40   (no reports: time not known)
//   erase      flash      0.00 - 0.03         0.40 - 0.418
//   write      flash      0.03 - 0.80         0.418 - 0.88  (Block 6: the image and its tail)
//   verify     verify     0.80 - 0.90         0.88 - 0.94   (Block 6 read back; no reports
//                                                            meanwhile)
//   write      verify     0.90 - 0.95         0.94 - 0.97   (Block 1)
//   verify     verify     0.95 - 1.00         0.97 - 1.00   (Block 1 read back)
//
// Once the image has been read back the user is told the firmware is being verified: the short
// write of Block 1 that follows belongs to that phase.
//
// A data reset, all in the phase reset_data: erase 0 - 0.2, Block 1 0.2 - 0.5, the blank blocks
// of Blocks 2, 4 and 5 up to 0.65, 0.8 and 0.95, Block 1 read back up to 1.0. A boot-mode write
// reports nothing.

#include <array>

namespace vexa::progress {

// What the device work is doing, as vexactl names it.
enum class Step { download, erase, write, verify };
// What a front end shows the user: obtaining the image, writing the firmware, verifying it,
// resetting the user data.
enum class Phase { download, flash, verify, reset_data };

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
    Phase phase;
    double from; // device fraction where the span starts
};

// An upgrade's first span: the image is obtained before any device work (no reports).
inline constexpr Span DOWNLOAD = { Step::download, Phase::download, FW_START };
inline constexpr std::array<Span, 5> UPGRADE_STEPS = { {
    { Step::erase, Phase::flash, FW_START },
    { Step::write, Phase::flash, FW_ERASED },
    { Step::verify, Phase::verify, FW_PAYLOAD_WRITTEN },
    { Step::write, Phase::verify, FW_PAYLOAD_VERIFIED },
    { Step::verify, Phase::verify, FW_BLOCK1_WRITTEN },
} };
inline constexpr std::array<Span, 3> RESET_STEPS = { {
    { Step::erase, Phase::reset_data, RESET_START },
    { Step::write, Phase::reset_data, RESET_ERASED },
    { Step::verify, Phase::reset_data, RESET_BLOCK5_WRITTEN },
} };

// The span that a report of device fraction `p` ends: a report is made when its span's work
// is done, so a value on a boundary belongs to the span before it.
template<std::size_t N> constexpr const Span &span_at(const std::array<Span, N> &steps, double p)
{
    const Span *span = &steps[0];
    for (const Span &s : steps)
        if (p > s.from)
            span = &s;
    return *span;
}

// ---- the whole upgrade ----
// Obtaining the image fills the first 40 % of the bar.
inline constexpr double UPGRADE_IMAGE_SHARE = 0.4;
inline constexpr double upgrade_overall(double device_fraction)
{
    return UPGRADE_IMAGE_SHARE + (1.0 - UPGRADE_IMAGE_SHARE) * device_fraction;
}

} // namespace vexa::progress
