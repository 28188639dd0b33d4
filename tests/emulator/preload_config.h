#pragma once
// The preload library's configuration, read from the environment once, at the first hidapi
// call:
//   VEXA_EMU_STATE          state file holding the emulated flash (see state_file.h); unset:
//                           a fresh device in memory that is gone when the process ends.
//                           Several files separated by ":" (";" on Windows) attach one device each,
//                           in that order (a bench of adapters); a file that does not exist yet
//                           gets a device whose serial ends in 0C, 0D, 0E, ... by its place in the
//                           list
//   VEXA_EMU_ATTACHED       "1" (default) or "0": whether a device is attached at all
//   VEXA_EMU_ATTACHED_FILE  optional: with a device attached, it is present only while this
//                           file exists (checked on every hid_enumerate), for plugging and
//                           unplugging at run time
//   VEXA_EMU_LATENCY_US     time of one exchange in microseconds, default 0; half of it for
//                           the report on its way to the device (hid_write returns then),
//                           the other half for the reply on its way back (2000 models a
//                           full-speed link polled every 1 ms). Several values separated by
//                           ":" give the devices of VEXA_EMU_STATE one each, in order (the
//                           first value for any device beyond them)
//   VEXA_EMU_SPIN_US        how long before each moment of the link a wait stops sleeping
//                           and spins, default 300 (precise timing of one device); 0 for
//                           many devices on few cores, which the spinning would occupy
//   VEXA_EMU_ERASE_MS       erase time of one 128 KiB sector in milliseconds (the chip takes
//                           about 1000), smaller sectors pro rata, default 0
//   VEXA_EMU_UNPLUG_AT_WRITE  optional: the cable is pulled during the write request with
//                           this 0-based number (counted from the first attach): that request
//                           never arrives and the device disappears, with what its flash
//                           held then. With VEXA_EMU_ATTACHED_FILE the pull also removes that
//                           file, so the device stays out until the file is created again;
//                           without it, the next enumeration finds it plugged in again. Once
//                           per process.
//   VEXA_EMU_KILL_AT        optional, "<code>@<addr>" or "<code>@<addr>#<n>" (hexadecimal code and
//                           address, <n> 0-based, default 0): the process kills itself
//                           (SIGKILL) as it sends the <n>th request with that code and address,
//                           which never arrives: a program killed at an exact step
//   VEXA_EMU_PULL_AT        the same form: the cable is pulled as that request is sent; it
//                           never arrives and the device disappears as with
//                           VEXA_EMU_UNPLUG_AT_WRITE (any command, not only writes)
//   VEXA_EMU_KILL_AT_RENAME optional (not on Windows): the process kills itself (SIGKILL) as it
//                           renames a file whose new name contains this text; the rename
//                           does not happen
//   VEXA_EMU_SHARED         "1": the state files are shared with other processes that set it
//                           too, so several programs reach one device at once, as they
//                           would a real adapter (see state_file.h); "0" (default): each
//                           file belongs to one process
//   VEXA_EMU_PAUSE_FILE     optional: while this file exists, every flash write request
//                           waits on its way to the device (hid_write does not return), so
//                           that a test can hold a program in the middle of a write for as
//                           long as it needs and let it go by removing the file; the
//                           file's name with ".held" added is created when a write is held
//   VEXA_EMU_STATS          optional: a file that gets the link's statistics when the
//                           process ends, one "name value" line each: exchanges, host_us
//                           (the application's own time between hidapi calls), late_us (how
//                           late the scheduler woke the emulator's waits)
// An empty value counts as unset. Time-outs are real in the preload library.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vexa::emu {

// One request of the host, picked out by its code and address: the `nth` (0-based) such.
struct RequestAt
{
    std::uint32_t code = 0;
    std::uint32_t addr = 0;
    int nth = 0;
};

struct PreloadConfig
{
    std::optional<std::string> state_file;
    bool attached = true;
    std::optional<std::string> attached_file;
    std::chrono::microseconds exchange_latency { 0 }; // the first value
    std::vector<std::chrono::microseconds> device_latencies; // all values, when several
    std::chrono::milliseconds erase_time_128k { 0 };
    std::chrono::microseconds spin { 300 };
    std::optional<std::string> stats_file;
    bool shared = false;
    std::optional<int> unplug_at_write;
    std::optional<std::string> pause_file;
    std::optional<RequestAt> kill_at;
    std::optional<RequestAt> pull_at;
    std::optional<std::string> kill_at_rename;

    // The state files of VEXA_EMU_STATE, in order; empty without one.
    std::vector<std::string> state_files() const;

    std::chrono::microseconds write_latency() const { return exchange_latency / 2; }
    std::chrono::microseconds read_latency() const { return exchange_latency - write_latency(); }
    // The exchange time of the device at `index` of the state files.
    std::chrono::microseconds latency_of(std::size_t index) const
    {
        return index < device_latencies.size() ? device_latencies[index] : exchange_latency;
    }
};

// Looks a variable up: its value, or nullptr when it is not set (as std::getenv).
using EnvLookup = std::function<const char *(const char *name)>;

// Throws std::invalid_argument naming the variable, the value and what it accepts.
PreloadConfig read_preload_config(const EnvLookup &lookup);

} // namespace vexa::emu
