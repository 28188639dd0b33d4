#pragma once
// Ctrl-C in vexactl. On Linux SIGINT and SIGTERM are taken by a thread of their own; on Windows
// Ctrl-C and Ctrl-Break come to a console handler on a thread of its own. A network wait is
// cancelled at once; a device write is never cut off, and the tool stops when it has ended.

#include <atomic>

namespace vexa {
class CloudSync;
}

namespace vexa::cli {

struct Interrupt
{
    std::atomic<bool> requested { false };
    std::atomic<bool> device_busy { false };
    std::atomic<CloudSync *> cloud { nullptr }; // cancelled on an interrupt, while set
};

Interrupt &interrupt();
// Blocks the stop signals; called before any thread exists, so that every thread inherits it.
void block_stop_signals();
// Starts taking them.
void watch_signals();
// Throws Failure (EXIT_INTERRUPTED) once an interrupt came.
void check_interrupt();
// Called once the device is open and checked, right before its first write: from here on an
// interrupt waits.
void device_begins();

} // namespace vexa::cli
