#include "core/device/adapter_lock.h"

#include "core/device/adapter_lock_platform.h"
#include "core/local/logging.h"

#include <QElapsedTimer>
#include <QThread>

#include <utility>

namespace vexa {

namespace {

// How long a newcomer waits out another program's look at an adapter before it calls the
// adapter busy: a poll holds it for a moment, reading a newly seen adapter for a few hundred
// milliseconds. A poll itself waits out only another poll.
constexpr std::chrono::milliseconds LOOK_GRACE { 3000 };
constexpr std::chrono::milliseconds POLL_GRACE { 300 };
constexpr std::chrono::milliseconds LOOK_RETRY { 20 };
// How often a waiting program tries again, and looks whether it is to stop.
constexpr std::chrono::milliseconds WAIT_RETRY { 100 };
const QString POLL = QStringLiteral("poll");

} // namespace

QString adapter_lock::program_name(const QString &text)
{
    QString out;
    for (const QChar c : text) {
        if (out.size() == MAX_PROGRAM_NAME)
            break;
        out += c.isPrint() ? c : QChar(u'?');
    }
    return out;
}

QString adapter_busy_text(const QString &adapter, const LockHolder &holder)
{
    return QStringLiteral("the adapter %1 is in use by %2 (pid %3)")
        .arg(adapter, holder.program)
        .arg(holder.pid);
}

AdapterBusyError::AdapterBusyError(const QString &adapter, const LockHolder &holder)
    : Error(FailureKind::adapter_in_use, adapter_busy_text(adapter, holder).toStdString())
    , _adapter(adapter)
    , _holder(holder)
{ }

QString adapter_name(const DeviceRecord &record)
{
    return QString::fromStdString(record.serial.empty() ? record.path : record.serial);
}

AdapterLock::~AdapterLock()
{
    release();
}

AdapterLock::AdapterLock(AdapterLock &&other) noexcept
    : _fd(std::exchange(other._fd, -1))
{ }

AdapterLock &AdapterLock::operator=(AdapterLock &&other) noexcept
{
    if (this != &other) {
        release();
        _fd = std::exchange(other._fd, -1);
    }
    return *this;
}

void AdapterLock::release()
{
    if (_fd < 0)
        return;
    adapter_lock::let_go(_fd);
    _fd = -1;
}

AdapterLock AdapterLock::take(
    const DeviceRecord &record, const QString &operation, const LockWait &wait)
{
    // Closed on every way out but the last.
    struct Opened
    {
        int fd;
        ~Opened()
        {
            if (fd >= 0)
                adapter_lock::close_unlocked(fd);
        }
    } node { adapter_lock::open(record) };
    if (node.fd < 0)
        return {};
    const std::chrono::milliseconds grace = operation == POLL ? POLL_GRACE : LOOK_GRACE;
    QElapsedTimer waited;
    waited.start();
    bool announced = false;
    int unseen = 0;
    for (;;) {
        if (adapter_lock::try_lock(node.fd, record)) {
            adapter_lock::taken(node.fd, operation);
            return AdapterLock(std::exchange(node.fd, -1));
        }
        // Nobody found holding it: let go since, so tried again at once; a holder the system
        // does not show is still a holder.
        std::optional<LockHolder> holder = adapter_lock::holder(node.fd, record);
        if (!holder && ++unseen < 3)
            continue;
        if (!holder)
            holder = LockHolder { QStringLiteral("another program"), 0 };
        unseen = 0;
        const qint64 elapsed = waited.elapsed();
        if (elapsed < grace.count()) {
            QThread::msleep(LOOK_RETRY.count());
            continue;
        }
        const QString busy = adapter_busy_text(adapter_name(record), *holder);
        const bool past_limit
            = wait.limit.count() >= 0 && elapsed - grace.count() >= wait.limit.count();
        if (!wait.enabled || past_limit)
            throw AdapterBusyError(adapter_name(record), *holder);
        if (!announced) {
            announced = true;
            qCInfo(lcDevice, "%s; waiting until it is free", qUtf8Printable(busy));
            if (wait.announce)
                wait.announce(busy);
        }
        if (wait.check)
            wait.check();
        QThread::msleep(WAIT_RETRY.count());
    }
}

std::optional<LockHolder> AdapterLock::holder_of(const DeviceRecord &record)
{
    try {
        AdapterLock lock = take(record, POLL);
        return std::nullopt; // free: let go again at once
    } catch (const AdapterBusyError &busy) {
        return busy.holder();
    }
}

} // namespace vexa
