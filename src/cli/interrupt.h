#pragma once
// Ctrl-C in vexactl: SIGINT and SIGTERM are taken by a thread of their own. A network wait is
// cancelled at once; a device write is never cut off, and the tool stops when it has ended.

#include <atomic>
#include <csignal>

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
// The signals that stop the tool; blocked in every thread before any exists.
sigset_t stop_signals();
// Starts the thread that takes them.
void watch_signals();
// Throws Failure (EXIT_INTERRUPTED) once an interrupt came.
void check_interrupt();
// Called once the device is open and checked, right before its first write: from here on an
// interrupt waits.
void device_begins();

} // namespace vexa::cli
