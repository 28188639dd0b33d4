#include "core/device/device_locks.h"

namespace vexa {

void AdapterMutex::unlock()
{
    // Let go under the map's guard, so that a waiter that has just found every adapter held
    // is already waiting when it is told.
    {
        std::lock_guard guard(_owner._guard);
        _mutex.unlock();
    }
    _owner._released.notify_all();
}

AdapterMutex &DeviceLocks::of_guarded(const std::string &path)
{
    std::unique_ptr<AdapterMutex> &lock = _locks[path];
    if (!lock)
        lock = std::make_unique<AdapterMutex>(*this);
    return *lock; // stays where it is: the map holds it by pointer and never drops it
}

AdapterMutex &DeviceLocks::of(const std::string &path)
{
    std::lock_guard guard(_guard);
    return of_guarded(path);
}

std::unique_lock<AdapterMutex> DeviceLocks::hold(const std::string &path)
{
    return std::unique_lock<AdapterMutex>(of(path));
}

DeviceHold DeviceLocks::hold(const DeviceRecord &record, const QString &operation)
{
    std::unique_lock<AdapterMutex> thread(of(record.path));
    // Thrown past here, `thread` lets the mutex go again.
    AdapterLock process = AdapterLock::take(record, operation, wait);
    return DeviceHold(std::move(thread), std::move(process));
}

std::optional<DeviceHold> DeviceLocks::try_hold(
    const DeviceRecord &record, const QString &operation)
{
    std::unique_lock<AdapterMutex> thread(of(record.path), std::try_to_lock);
    if (!thread.owns_lock())
        return std::nullopt;
    AdapterLock process = AdapterLock::take(record, operation, wait);
    return DeviceHold(std::move(thread), std::move(process));
}

bool DeviceLocks::any_held()
{
    std::lock_guard guard(_guard);
    for (auto &[path, lock] : _locks) {
        if (!lock->_mutex.try_lock())
            return true;
        lock->_mutex.unlock();
    }
    return false;
}

void DeviceLocks::wait_for_free(const std::vector<DeviceRecord> &records)
{
    std::unique_lock guard(_guard);
    _released.wait(guard, [&] {
        for (const DeviceRecord &record : records) {
            std::mutex &mutex = of_guarded(record.path)._mutex;
            if (mutex.try_lock()) {
                mutex.unlock();
                return true;
            }
        }
        return records.empty();
    });
}

} // namespace vexa
