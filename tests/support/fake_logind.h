#pragma once
// A private D-Bus daemon standing in for the system bus, with a small systemd-logind on it that
// records Inhibit calls and hands out the write end of a pipe, as logind hands out the end of a
// FIFO it watches: the inhibitor is released once every copy of that end is closed. For the
// tests and the benchmark of the sleep inhibitor; DBUS_SYSTEM_BUS_ADDRESS of this process points
// at the private bus while it runs.

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QMutex>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QThread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace vexa::test {

inline constexpr char LOGIN1[] = "org.freedesktop.login1";
inline constexpr char FAKE_CONNECTION[] = "fake-logind";

// One Inhibit call as logind saw it, with its end of the pipe whose other end it handed out.
struct InhibitCall
{
    QString what, who, why, mode;
    int read_end = -1;
};

// Whether every copy of the handed-out end is closed: the inhibitor is released.
inline bool released(const InhibitCall &call)
{
    pollfd p { call.read_end, POLLIN, 0 };
    if (::poll(&p, 1, 0) != 1)
        return false;
    char byte = 0;
    return ::read(call.read_end, &byte, 1) == 0;
}

// systemd-logind's Inhibit as far as the tool uses it: records the call and hands out the write
// end of a pipe, as logind hands out the end of a FIFO it watches.
class FakeLogind : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")

public:
    QList<InhibitCall> calls() const
    {
        QMutexLocker lock(&_mutex);
        return _calls;
    }
    void forget()
    {
        QMutexLocker lock(&_mutex);
        for (const InhibitCall &c : _calls)
            ::close(c.read_end);
        _calls.clear();
    }
    ~FakeLogind() override { forget(); }

public slots:
    QDBusUnixFileDescriptor Inhibit(
        const QString &what, const QString &who, const QString &why, const QString &mode)
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return {};
        QDBusUnixFileDescriptor handed(ends[1]); // a copy of the write end
        ::close(ends[1]);
        QMutexLocker lock(&_mutex);
        _calls.append({ what, who, why, mode, ends[0] });
        return handed;
    }

private:
    mutable QMutex _mutex;
    QList<InhibitCall> _calls;
};

// The private bus and the stand-in logind on a thread of its own (the tool calls it blocking).
class PrivateSystemBus
{
public:
    // Empty when both run, else what went wrong.
    QString start()
    {
        _bus.start(QStringLiteral("dbus-daemon"),
            { QStringLiteral("--session"), QStringLiteral("--nofork"),
                QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1") });
        if (!_bus.waitForStarted())
            return QStringLiteral("dbus-daemon is missing (scripts/setup installs it)");
        if (!_bus.waitForReadyRead(10000))
            return QStringLiteral("dbus-daemon printed no address");
        const QByteArray address = _bus.readLine().trimmed();
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", address);
        _thread.start();
        logind = new FakeLogind;
        logind->moveToThread(&_thread);
        QDBusConnection bus = QDBusConnection::connectToBus(
            QString::fromLatin1(address), QString::fromLatin1(FAKE_CONNECTION));
        if (!bus.isConnected()
            || !bus.registerObject(
                QStringLiteral("/org/freedesktop/login1"), logind, QDBusConnection::ExportAllSlots))
            return QStringLiteral("cannot reach the private bus at %1")
                .arg(QString::fromLatin1(address));
        return serve_logind(true) ? QString() : QStringLiteral("cannot take the logind name");
    }
    ~PrivateSystemBus()
    {
        QDBusConnection::disconnectFromBus(QString::fromLatin1(FAKE_CONNECTION));
        if (logind)
            QMetaObject::invokeMethod(
                logind, [this] { delete logind; }, Qt::BlockingQueuedConnection);
        _thread.quit();
        _thread.wait();
        _bus.terminate();
        _bus.waitForFinished();
    }
    // Takes or gives up the logind name: without it the bus has no logind.
    bool serve_logind(bool on)
    {
        QDBusConnection bus(QString::fromLatin1(FAKE_CONNECTION));
        return on ? bus.registerService(QString::fromLatin1(LOGIN1))
                  : bus.unregisterService(QString::fromLatin1(LOGIN1));
    }

    FakeLogind *logind = nullptr;

private:
    QProcess _bus;
    QThread _thread;
};

} // namespace vexa::test
