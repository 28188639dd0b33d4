/*
 * Keeps the process-wide state of the emulator in one object: the attached devices, the settings,
 * the link totals, and the lock and condition that guard and signal them. Functions ending in
 * _locked hand out or change that state and rely on the caller holding the lock, while the control
 * functions below them take it themselves. The lock is not recursive, so a control function must
 * not be called with it held. Connections look devices up by path here and sleep on the condition
 * until a detach wakes them.
 */
#include "emulator/registry.h"

#include "emulator/device_node.h"

#include <algorithm>

namespace vexa::emu {

namespace {

struct Registry
{
    std::mutex mutex;
    std::condition_variable cv;
    Settings settings;
    LinkCounters counters;
    std::vector<std::shared_ptr<EmuDevice>> attached;
    // Never reused, so a path from before a detach or reset never opens a later device.
    unsigned next_id = 1;
};

Registry &registry()
{
    // Never destroyed: an application may still be inside a hid_* call on another thread
    // while the process runs its exit handlers, and real hidapi survives that too.
    static Registry *const r = new Registry;
    return *r;
}

} // namespace

LinkCounters &link_counters()
{
    return registry().counters;
}

// The three totals are loaded one after another, so calls running meanwhile can leave them
// slightly out of step.
LinkStats link_stats()
{
    const LinkCounters &c = link_counters();
    return { c.exchanges.load(), std::chrono::nanoseconds(c.host_ns.load()),
        std::chrono::nanoseconds(c.late_ns.load()) };
}

std::mutex &registry_mutex()
{
    return registry().mutex;
}

std::condition_variable &registry_cv()
{
    return registry().cv;
}

Settings &settings_locked()
{
    return registry().settings;
}

const std::vector<std::shared_ptr<EmuDevice>> &attached_locked()
{
    return registry().attached;
}

std::shared_ptr<EmuDevice> find_locked(const std::string &path)
{
    for (const auto &d : registry().attached) {
        if (d->path() == path)
            return d;
    }
    return nullptr;
}

// The caller must hold its own reference: erasing may drop the list's, and the device is still
// used afterwards. The flag changes before the wake-up, so a blocked read finds it cleared and
// gives up.
void detach_locked(EmuDevice &device)
{
    auto &list = registry().attached;
    std::erase_if(list, [&](const auto &d) { return d.get() == &device; });
    device.set_attached_locked(false);
    registry().cv.notify_all();
}

std::string next_instance_locked()
{
    return std::to_string(registry().next_id++);
}

std::string next_path_locked()
{
    return device_node(next_instance_locked());
}

void add_locked(std::shared_ptr<EmuDevice> device)
{
    registry().attached.push_back(std::move(device));
}

std::shared_ptr<Device> attach(const DeviceSetup &setup)
{
    std::unique_lock lock(registry_mutex());
    const std::string path = next_path_locked();
    // The path is already reserved, so concurrent attaches differ in path, but the list order
    // follows who finishes building first.
    lock.unlock(); // building 1 MiB of flash needs no lock
    auto device = std::make_shared<EmuDevice>(path, setup);
    lock.lock();
    add_locked(device);
    return device;
}

void detach(const std::shared_ptr<Device> &device)
{
    if (!device)
        return;
    std::lock_guard lock(registry_mutex());
    if (auto *emu = dynamic_cast<EmuDevice *>(device.get()))
        detach_locked(*emu);
}

void reset()
{
    std::lock_guard lock(registry_mutex());
    // A copy, because detach_locked erases from the real list during the loop and needs each
    // device kept alive.
    const auto list = registry().attached;
    for (const auto &d : list)
        detach_locked(*d);
    registry().settings = Settings {};
    LinkCounters &c = registry().counters;
    c.exchanges = 0;
    c.host_ns = 0;
    c.late_ns = 0;
}

std::vector<std::shared_ptr<Device>> devices()
{
    std::lock_guard lock(registry_mutex());
    return { registry().attached.begin(), registry().attached.end() };
}

void set_latency(std::chrono::microseconds per_half)
{
    // 500 us here makes 1 ms for a write and its reply.
    set_latency(per_half, per_half);
}

void set_latency(std::chrono::microseconds on_write, std::chrono::microseconds on_read)
{
    std::lock_guard lock(registry_mutex());
    registry().settings.write_latency = on_write;
    registry().settings.read_latency = on_read;
}

void set_spin(std::chrono::microseconds spin)
{
    std::lock_guard lock(registry_mutex());
    registry().settings.spin = spin;
}

void set_erase_time(std::chrono::microseconds per_128k_sector)
{
    std::lock_guard lock(registry_mutex());
    registry().settings.erase_time_128k = per_128k_sector;
}

void set_fast_timeouts(bool fast)
{
    std::lock_guard lock(registry_mutex());
    registry().settings.fast_timeouts = fast;
}

void set_exchange_log(bool keep)
{
    std::lock_guard lock(registry_mutex());
    registry().settings.keep_exchange_log = keep;
}

void set_enumerate_fails(bool fails)
{
    std::lock_guard lock(registry_mutex());
    registry().settings.enumerate_fails = fails;
}

} // namespace vexa::emu
