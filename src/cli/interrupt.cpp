#include "cli/interrupt.h"

#include "cli/command_kit.h"
#include "core/cloud_sync.h"

#include <thread>

#include <unistd.h>

namespace vexa::cli {

Interrupt &interrupt()
{
    static Interrupt i;
    return i;
}

sigset_t stop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

void watch_signals()
{
    std::thread([] {
        const sigset_t set = stop_signals();
        for (;;) {
            int signal = 0;
            if (sigwait(&set, &signal) != 0)
                return;
            Interrupt &i = interrupt();
            i.requested = true;
            if (i.device_busy) {
                static const char text[]
                    = "\nvexactl: interrupted: the device is being written; stopping when the "
                      "write has ended\n";
                (void)!::write(STDERR_FILENO, text, sizeof text - 1);
            } else if (CloudSync *cloud = i.cloud.load()) {
                cloud->cancel();
            }
        }
    }).detach();
}

void check_interrupt()
{
    if (interrupt().requested)
        throw Failure { EXIT_INTERRUPTED, QStringLiteral("interrupted") };
}

void device_begins()
{
    interrupt().device_busy = true;
    check_interrupt();
}

} // namespace vexa::cli
