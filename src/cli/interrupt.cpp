/*
 * Turns a stop request into a flag that commands test where they can stop. A signal thread or a
 * console handler sets it, and cancels the network client unless a device is being written;
 * check_interrupt() then throws on the command's own thread. With POSIX signals,
 * block_stop_signals() must come before any thread and watch_signals() after it.
 */
#include "cli/interrupt.h"

#include "cli/command_kit.h"
#include "core/cloud/cloud_sync.h"

#include <QtGlobal>

#include <thread>

#include <unistd.h>
#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <csignal>
#include <pthread.h>
#endif

namespace vexa::cli {

namespace {

// A request to stop, on the thread that receives it.
void stop_requested()
{
    Interrupt &i = interrupt();
    // Set before device_busy is read, while device_begins() sets device_busy before it reads this
    // flag. So at least one side sees the other: a request is not lost between the last check and
    // the first write.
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

#ifdef Q_OS_WIN
BOOL WINAPI console_stop(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    stop_requested();
    return TRUE;
}
#else
sigset_t stop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}
#endif

} // namespace

Interrupt &interrupt()
{
    static Interrupt i;
    return i;
}

#ifdef Q_OS_WIN
void block_stop_signals() { }

void watch_signals()
{
    SetConsoleCtrlHandler(&console_stop, TRUE);
}
#else
void block_stop_signals()
{
    const sigset_t blocked = stop_signals();
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
}

void watch_signals()
{
    std::thread([] {
        const sigset_t set = stop_signals();
        for (;;) {
            int signal = 0;
            if (sigwait(&set, &signal) != 0)
                return;
            stop_requested();
        }
    }).detach();
}
#endif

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
