#include "ui/usb_monitor.h"

#include "core/device/hid_protocol.h"
#include "core/local/logging.h"
#include "core/operations.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

namespace vexa {

namespace {

QString error_text(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

} // namespace

USBMonitor::USBMonitor(DeviceLocks *locks, QObject *parent)
    : QThread(parent)
    , _locks(locks)
{
    if (!_locks)
        throw std::invalid_argument("USBMonitor needs the device access locks");
}

USBMonitor::~USBMonitor()
{
    stop();
    wait();
}

void USBMonitor::pause()
{
    _paused = true;
}

void USBMonitor::resume()
{
    // A device the window was told about stays on screen until a removal is reported; after
    // forgetting it, an empty enumeration must still say that it has gone.
    if (_connected.exchange(false))
        _removal_owed = true;
    _paused = false;
}

void USBMonitor::stop()
{
    {
        std::lock_guard guard(_sleep_mutex);
        _stop_flag = true;
    }
    _sleep_cv.notify_all();
}

void USBMonitor::run()
{
    while (!_stop_flag) {
        if (!_paused)
            _poll_once();
        _sleep_interval();
    }
}

void USBMonitor::_sleep_interval()
{
    std::unique_lock guard(_sleep_mutex);
    _sleep_cv.wait_for(guard, poll_interval, [this] { return _stop_flag.load(); });
}

void USBMonitor::_poll_once()
{
    try {
        const std::vector<DeviceRecord> records = enumerate_vexa();
        const int count = static_cast<int>(records.size());
        if (_last_count.exchange(count) != count)
            emit adapters_counted(count);
        if (!records.empty()) {
            if (_held_elsewhere(records.front()))
                return;
            if (!_connected)
                _connect_and_report(records);
            return;
        }
        _in_use_pid = 0;
        // Both exchanges run so that a removal is reported once, whichever flag carried it.
        const bool was_connected = _connected.exchange(false);
        const bool removal_owed = _removal_owed.exchange(false);
        if (was_connected || removal_owed || !_denied_path.empty()) {
            _denied_path.clear();
            emit device_disconnected();
        }
    } catch (const HidUnavailableError &e) {
        // No adapter can be seen at all: said once, to the window and in the log.
        if (!std::exchange(_hid_failure_told, true)) {
            qCWarning(lcMainWindow, "%s", e.what());
            emit hid_unavailable();
        }
    } catch (...) {
        qCDebug(lcMainWindow, "USBMonitor poll error: %s",
            qUtf8Printable(error_text(std::current_exception())));
    }
}

bool USBMonitor::_held_elsewhere(const DeviceRecord &record)
{
    std::optional<LockHolder> other;
    try {
        // Held by a thread of ours (a boot-mode write): that is no other program.
        const std::optional<DeviceHold> probe = _locks->try_hold(record, QStringLiteral("poll"));
    } catch (const AdapterBusyError &busy) {
        other = busy.holder();
    }
    if (!other) {
        _in_use_pid = 0;
        return false;
    }
    // What the window shows is out of date: once free, the device is read afresh.
    if (_connected.exchange(false))
        _removal_owed = true;
    const qint64 pid = std::max<qint64>(other->pid, 1); // an unknown holder is still one
    if (pid != _in_use_pid) {
        _in_use_pid = pid;
        emit device_in_use(other->program, other->pid, QString::fromStdString(record.serial));
    }
    return true;
}

void USBMonitor::_connect_and_report(const std::vector<DeviceRecord> &records)
{
    // Read as `vexactl list` reads an adapter, under its lock; the first that opens is shown.
    const ops::DeviceInfo info = ops::read_first_device(records, *_locks);
    if (info.in_use_by) // taken by another program between the look and the open
        return; // said on the next poll
    if (!info.read_error.isEmpty()) { // the next poll tries again
        qCWarning(lcMainWindow, "USBMonitor connect error: %s", qUtf8Printable(info.read_error));
        return;
    }
    if (info.answered) {
        _removal_owed = false;
        _connected = true;
        _denied_path.clear();
        if (info.needs_repair)
            emit device_needs_repair(info.serial, info.repair_upgrade_to);
        else // the boot-mode list shows a mode even where Block 1 holds none
            emit device_connected(info.version, info.serial, std::max(info.boot_mode, 0));
        return;
    }
    // An adapter is there that this user may not open: said once, until that changes. One that
    // opened without answering sends nothing; the next poll tries again.
    if (info.access_denied && info.path != _denied_path) {
        _denied_path = info.path;
        emit device_access_denied(QString::fromStdString(info.path));
    }
}

} // namespace vexa
