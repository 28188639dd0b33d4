#pragma once
// The device access locks: one per adapter, keyed by its path as enumeration reports it, so
// that separate adapters are talked to at the same time while no two threads ever talk to the
// same one. Whoever opens an adapter holds its lock from before the open until after the close.
// Enumeration and opening themselves are serialised process-wide by the HID layer
// (hid_protocol.h), so a monitor may poll while operations run.

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace vexa {

class DeviceLocks
{
public:
    DeviceLocks() = default;
    DeviceLocks(const DeviceLocks &) = delete;
    DeviceLocks &operator=(const DeviceLocks &) = delete;

    // Waits until no other thread holds the adapter at `path`, then holds it.
    std::unique_lock<std::mutex> hold(const std::string &path);
    // The lock of the adapter at `path` itself, for a caller that takes it later.
    std::mutex &of(const std::string &path);
    // Whether another thread holds any adapter now.
    bool any_held();

private:
    std::mutex _guard; // over the map; never held while waiting for a device
    std::map<std::string, std::unique_ptr<std::mutex>> _locks; // entries are never removed
};

} // namespace vexa
