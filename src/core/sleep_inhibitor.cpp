#include "core/sleep_inhibitor.h"

#include "core/local/logging.h"

#if defined(Q_OS_WIN)
#include <windows.h>
#elif defined(VEXA_HAVE_DBUS)
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>

#include <mutex>

#include <fcntl.h>
#include <unistd.h>
#endif

namespace vexa {

#if defined(Q_OS_WIN)

SleepInhibitor::SleepInhibitor(const QString &why)
{
    _execution_state_set
        = SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_AWAYMODE_REQUIRED) != 0;
    if (!_execution_state_set)
        qCDebug(lcDevice, "sleep not inhibited for \"%s\"", qUtf8Printable(why));
}

SleepInhibitor::~SleepInhibitor()
{
    if (_execution_state_set)
        SetThreadExecutionState(ES_CONTINUOUS);
}

#elif defined(VEXA_HAVE_DBUS)

namespace {

constexpr char LOGIN1_SERVICE[] = "org.freedesktop.login1";
constexpr char LOGIN1_PATH[] = "/org/freedesktop/login1";
constexpr char LOGIN1_MANAGER[] = "org.freedesktop.login1.Manager";
constexpr char CONNECTION_NAME[] = "vexa-sleep-inhibitor";

// The process's own connection to the system bus, made on first use. A named connection of our
// own rather than QDBusConnection::systemBus(), so that it can be made on any thread. Adapters
// written side by side ask at the same time: one of them makes it, the others wait and share it.
QDBusConnection system_bus()
{
    static std::mutex making;
    const std::lock_guard lock(making);
    const QString name = QString::fromLatin1(CONNECTION_NAME);
    if (QDBusConnection bus(name); bus.isConnected())
        return bus;
    QDBusConnection::disconnectFromBus(name); // a failed attempt is tried afresh
    const QByteArray address = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
    return address.isEmpty() ? QDBusConnection::connectToBus(QDBusConnection::SystemBus, name)
                             : QDBusConnection::connectToBus(QString::fromLocal8Bit(address), name);
}

} // namespace

SleepInhibitor::SleepInhibitor(const QString &why)
{
    const QDBusConnection bus = system_bus();
    if (!bus.isConnected()) {
        qCDebug(lcDevice, "sleep not inhibited for \"%s\": no system bus (%s)", qUtf8Printable(why),
            qUtf8Printable(bus.lastError().message()));
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(LOGIN1_SERVICE),
        QString::fromLatin1(LOGIN1_PATH), QString::fromLatin1(LOGIN1_MANAGER),
        QStringLiteral("Inhibit"));
    call << QString::fromLatin1(WHAT) << QString::fromLatin1(WHO) << why << QStringLiteral("block");
    const QDBusMessage reply = bus.call(call, QDBus::Block, static_cast<int>(CALL_TIMEOUT.count()));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        qCDebug(lcDevice, "sleep not inhibited for \"%s\": %s", qUtf8Printable(why),
            qUtf8Printable(reply.errorMessage()));
        return;
    }
    const auto fd = qvariant_cast<QDBusUnixFileDescriptor>(reply.arguments().first());
    if (!fd.isValid()) {
        qCDebug(lcDevice, "sleep not inhibited for \"%s\": logind gave no descriptor",
            qUtf8Printable(why));
        return;
    }
    // The descriptor object closes its copy when it goes; ours stays open until the write ends.
    _fd = ::fcntl(fd.fileDescriptor(), F_DUPFD_CLOEXEC, 0);
}

SleepInhibitor::~SleepInhibitor()
{
    if (_fd >= 0)
        ::close(_fd);
}

#else

SleepInhibitor::SleepInhibitor(const QString &why)
{
    qCDebug(lcDevice, "sleep not inhibited for \"%s\": not supported here", qUtf8Printable(why));
}

SleepInhibitor::~SleepInhibitor() = default;

#endif

} // namespace vexa
