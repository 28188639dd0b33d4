#pragma once
// SIGTERM and SIGINT turned into a Qt signal on the event loop's thread (through a socket
// pair written by the signal handler), so the server can stop cleanly between two events.
// One instance per process; the previous handlers come back when it is destroyed.

#include <QObject>

#include <csignal>
#include <memory>

class QSocketNotifier;

namespace vexa::fake_cloud {

class TerminationSignals : public QObject
{
    Q_OBJECT
public:
    explicit TerminationSignals(QObject *parent = nullptr);
    ~TerminationSignals() override;

    bool ok() const { return _ok; }

signals:
    void received(int signal_number);

private:
    void drain();

    bool _ok = false;
    QSocketNotifier *_notifier = nullptr;
    struct sigaction _old_term
    {
    };
    struct sigaction _old_int
    {
    };
};

} // namespace vexa::fake_cloud
