#pragma once
// The device access locks. Within this process, one mutex per adapter, keyed by its path as
// enumeration reports it, so that separate adapters are talked to at the same time while no
// two threads ever talk to the same one; across processes and users, the adapter's lock file
// (adapter_lock.h, on the adapter itself), so that no other program talks to it meanwhile. Whoever
// opens an adapter holds both from before the open until after the close. Enumeration and opening
// themselves are serialised process-wide by the HID layer (hid_protocol.h), so a monitor may poll
// while operations run. A thread that waits for one of several adapters that other threads hold
// sleeps until one of them is let go (wait_for_free), not by polling.

#include "core/device/adapter_lock.h"
#include "core/device/hid_protocol.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vexa {

class DeviceLocks;

// The mutex of one adapter within this process: letting it go wakes the threads that wait for
// one of several adapters (DeviceLocks::wait_for_free).
class AdapterMutex
{
public:
    explicit AdapterMutex(DeviceLocks &owner)
        : _owner(owner)
    { }
    void lock() { _mutex.lock(); }
    bool try_lock() { return _mutex.try_lock(); }
    void unlock();

private:
    friend class DeviceLocks;
    std::mutex _mutex;
    DeviceLocks &_owner;
};

// An adapter held by this thread: its mutex and its lock. Let go in the reverse order.
class DeviceHold
{
public:
    DeviceHold() = default;
    DeviceHold(std::unique_lock<AdapterMutex> thread, AdapterLock process)
        : _thread(std::move(thread))
        , _process(std::move(process))
    { }
    bool owns_lock() const { return _thread.owns_lock(); }
    void unlock()
    {
        _process.release();
        if (_thread.owns_lock())
            _thread.unlock();
    }

private:
    std::unique_lock<AdapterMutex> _thread;
    AdapterLock _process;
};

class DeviceLocks
{
public:
    DeviceLocks() = default;
    DeviceLocks(const DeviceLocks &) = delete;
    DeviceLocks &operator=(const DeviceLocks &) = delete;

    // Waits until no other thread holds the adapter of `record`, then takes its lock for
    // `operation`: at once, or AdapterBusyError when another program holds it (unless
    // `wait` says to wait for that program too).
    DeviceHold hold(const DeviceRecord &record, const QString &operation);
    // The same without waiting for another thread of this process: nothing when one holds it.
    std::optional<DeviceHold> try_hold(const DeviceRecord &record, const QString &operation);
    // Waits until no other thread holds the adapter at `path`, then holds it within this
    // process only.
    std::unique_lock<AdapterMutex> hold(const std::string &path);
    // Whether another thread holds any adapter now.
    bool any_held();
    // Sleeps until at least one of `records`' adapters is not held by a thread of this process
    // (it may be taken again before the caller gets to it).
    void wait_for_free(const std::vector<DeviceRecord> &records);

    // vexactl --wait: a program that holds an adapter is waited for instead of refused. Set
    // before any thread uses these locks.
    LockWait wait;

private:
    friend class AdapterMutex;
    AdapterMutex &of(const std::string &path);
    // The same with _guard held.
    AdapterMutex &of_guarded(const std::string &path);

    std::mutex _guard; // over the map; never held while waiting for a device
    std::condition_variable _released; // an adapter's mutex was let go (under _guard)
    std::map<std::string, std::unique_ptr<AdapterMutex>> _locks; // entries are never removed
};

} // namespace vexa
