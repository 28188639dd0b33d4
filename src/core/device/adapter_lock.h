#pragma once
// One program at a time per adapter, across processes and users. Before an adapter is opened,
// its holder takes a lock tied to the adapter itself:
//   - on Linux an exclusive flock on the adapter's device node (the hidraw path that
//     enumeration gives). Only who can open the node can hold or contest its lock, and they
//     could write the adapter anyway; there is no lock file that anyone could create first,
//     delete or link elsewhere. The holder is named from what the system says: /proc/locks
//     gives the process that holds a lock on the node, /proc/PID/comm its program
//     (adapter_lock_posix.cpp);
//   - on Windows, where a HID interface cannot be locked apart from opening it, a byte lock on
//     a file named after the adapter in the machine's ProgramData (adapter_lock_win.cpp).
// The lock belongs to the open node (or file), so it vanishes with its holder, however that
// ends: a lock left by a dead process is no lock.
//
// Within one process the threads are kept apart by DeviceLocks (device_locks.h), which takes
// these locks too. Tested in tests/tst_adapter_lock.cpp with real processes and a second user.

#include "core/device/hid_protocol.h"

#include "core/failure.h"

#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>

namespace vexa {

// Who holds an adapter, as the system tells it.
struct LockHolder
{
    QString program; // "vexactl", "vexa-firmware-to"; "another program" when unknown
    qint64 pid = 0; // 0 when unknown
};

// The adapter is held by another program; nothing was sent to it.
class AdapterBusyError : public Error
{
public:
    AdapterBusyError(const QString &adapter, const LockHolder &holder);
    const QString &adapter() const { return _adapter; }
    const LockHolder &holder() const { return _holder; }

private:
    QString _adapter;
    LockHolder _holder;
};

// "the adapter <serial> is in use by <program> (pid N)"
QString adapter_busy_text(const QString &adapter, const LockHolder &holder);

// Whether and how a program waits for an adapter that another program holds.
struct LockWait
{
    bool enabled = false; // false: refused at once (after a moment's grace for a look)
    std::chrono::milliseconds limit { -1 }; // negative: no limit; past it, refused
    // Told once, when the waiting begins, what is waited for and for whom.
    std::function<void(const QString &text)> announce;
    // Called while waiting, several times a second; may throw to stop the waiting.
    std::function<void()> check;
};

class AdapterLock
{
public:
    AdapterLock() = default;
    ~AdapterLock();
    AdapterLock(AdapterLock &&other) noexcept;
    AdapterLock &operator=(AdapterLock &&other) noexcept;
    AdapterLock(const AdapterLock &) = delete;
    AdapterLock &operator=(const AdapterLock &) = delete;

    // Takes the lock of `record`'s adapter for `operation`. Another program's look at the
    // adapter (a poll, a read of a moment) is waited out; a holder beyond that is waited for
    // as `wait` says, else AdapterBusyError. An adapter that has gone, or that this user may
    // not open, gives a lock that holds nothing: opening it fails next, as it would have.
    // Throws std::runtime_error when the lock itself fails.
    static AdapterLock take(
        const DeviceRecord &record, const QString &operation, const LockWait &wait = {});
    // Who holds the adapter now, without keeping it: nothing when it is free.
    static std::optional<LockHolder> holder_of(const DeviceRecord &record);

    bool held() const { return _fd >= 0; }
    void release();

private:
    explicit AdapterLock(int fd)
        : _fd(fd)
    { }
    int _fd = -1;
};

// How an adapter is named in messages: its serial, else its path.
QString adapter_name(const DeviceRecord &record);

} // namespace vexa
