/*
 * Carries signals from a handler, where little is allowed, to the event loop. on_signal() writes
 * the number as one byte into a socket pair; the notifier wakes drain(), which emits received().
 */
#include "termination_signals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace vexa::fake_cloud {

namespace {

int g_pipe[2] = { -1, -1 }; // [0] read by the event loop, [1] written by the handler

void on_signal(int signal_number)
{
    // The interrupted code may be about to read errno, which write() can change.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal_number);
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

} // namespace

TerminationSignals::TerminationSignals(QObject *parent)
    : QObject(parent)
{
    // Non-blocking at both ends: the handler cannot hang on a full buffer, and drain() stops when
    // it is empty.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_pipe) != 0)
        return;
    _notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, &TerminationSignals::drain);
    struct sigaction action
    {
    };
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    _ok = ::sigaction(SIGTERM, &action, &_old_term) == 0
        && ::sigaction(SIGINT, &action, &_old_int) == 0;
}

TerminationSignals::~TerminationSignals()
{
    if (g_pipe[0] < 0)
        return;
    ::sigaction(SIGTERM, &_old_term, nullptr);
    ::sigaction(SIGINT, &_old_int, nullptr);
    // The handlers are already restored, so no signal can write to a closed descriptor; the
    // notifier goes before its descriptor does.
    delete _notifier;
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

void TerminationSignals::drain()
{
    unsigned char byte = 0;
    while (::read(g_pipe[0], &byte, 1) == 1)
        emit received(byte);
}

} // namespace vexa::fake_cloud
