#pragma once
// One program at a time per adapter, across processes and users. Before an adapter is opened,
// its holder takes an exclusive advisory lock (flock) on a lock file named after the adapter
// (its USB serial when enumeration gives one, else its path) in a folder every user can use:
// $VEXA_LOCK_DIR when set, else /run/lock, else $XDG_RUNTIME_DIR, else the temporary folder.
// The file records who holds it (program, pid, operation) for the one who finds it taken. The
// lock belongs to the open file, so it vanishes with its holder, however that ends: a lock left
// by a dead process is no lock. Lock files are never removed (removing one races with a
// newcomer who has just opened it).
//
// Within one process the threads are kept apart by DeviceLocks (device_locks.h), which takes
// these locks too. Tested in tests/tst_adapter_lock.cpp with real processes.

#include "core/device/hid_protocol.h"

#include <QString>

#include <optional>
#include <stdexcept>

namespace vexa {

// Who holds an adapter, as its lock file says.
struct LockHolder
{
    QString program; // "vexactl", "vexa-firmware-tool"; "another program" when unknown
    qint64 pid = 0;
    QString operation; // "upgrade", "reset-data", "boot-mode", "read"
};

// The adapter is held by another program; nothing was sent to it.
class AdapterBusyError : public std::runtime_error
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

class AdapterLock
{
public:
    AdapterLock() = default;
    ~AdapterLock();
    AdapterLock(AdapterLock &&other) noexcept;
    AdapterLock &operator=(AdapterLock &&other) noexcept;
    AdapterLock(const AdapterLock &) = delete;
    AdapterLock &operator=(const AdapterLock &) = delete;

    // Takes the lock of `record`'s adapter for `operation`. Without `wait`, throws
    // AdapterBusyError at once when another program holds it; with it, waits until it is free.
    // Throws std::runtime_error when no lock file can be made.
    static AdapterLock take(const DeviceRecord &record, const QString &operation, bool wait);
    // Who holds the adapter now, without taking it: nothing when it is free.
    static std::optional<LockHolder> holder_of(const DeviceRecord &record);

    bool held() const { return _fd >= 0; }
    void release();

private:
    explicit AdapterLock(int fd)
        : _fd(fd)
    { }
    int _fd = -1;
};

// The folder of the lock files, as described above.
QString adapter_lock_folder();
// The lock file of an adapter.
QString adapter_lock_file(const DeviceRecord &record);
// How an adapter is named in messages: its serial, else its path.
QString adapter_name(const DeviceRecord &record);

} // namespace vexa
