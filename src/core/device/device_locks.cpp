#include "core/device/device_locks.h"

namespace vexa {

std::mutex &DeviceLocks::of(const std::string &path)
{
    std::lock_guard guard(_guard);
    std::unique_ptr<std::mutex> &lock = _locks[path];
    if (!lock)
        lock = std::make_unique<std::mutex>();
    return *lock; // stays where it is: the map holds it by pointer and never drops it
}

std::unique_lock<std::mutex> DeviceLocks::hold(const std::string &path)
{
    return std::unique_lock<std::mutex>(of(path));
}

DeviceHold DeviceLocks::hold(const DeviceRecord &record, const QString &operation)
{
    std::unique_lock<std::mutex> thread(of(record.path));
    // Thrown past here, `thread` lets the mutex go again.
    AdapterLock process = AdapterLock::take(record, operation, wait);
    return DeviceHold(std::move(thread), std::move(process));
}

std::optional<DeviceHold> DeviceLocks::try_hold(
    const DeviceRecord &record, const QString &operation)
{
    std::unique_lock<std::mutex> thread(of(record.path), std::try_to_lock);
    if (!thread.owns_lock())
        return std::nullopt;
    AdapterLock process = AdapterLock::take(record, operation, wait);
    return DeviceHold(std::move(thread), std::move(process));
}

bool DeviceLocks::any_held()
{
    std::lock_guard guard(_guard);
    for (auto &[path, lock] : _locks) {
        if (!lock->try_lock())
            return true;
        lock->unlock();
    }
    return false;
}

} // namespace vexa
