#pragma once
// The emulator's shared state: the one lock, the condition that wakes waiting readers, the
// attached devices in attach order and the global settings. The control functions declared in
// emulator.h (attach, detach, reset, set_*) are defined over it.

#include "emulator/emu_device.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vexa::emu {

struct Settings
{
    std::chrono::microseconds write_latency { 0 }; // a report on its way to the device
    std::chrono::microseconds read_latency { 0 }; // a reply on its way back
    std::chrono::microseconds erase_time_128k { 0 };
    // Each wait for a moment of the link sleeps to this long before it and spins the rest.
    std::chrono::microseconds spin { 300 };
    bool fast_timeouts = true;
    bool enumerate_fails = false;
    bool keep_exchange_log = true;
};

// Running totals behind link_stats(); atomic, so they are added to without the lock.
struct LinkCounters
{
    std::atomic<std::uint64_t> exchanges { 0 };
    std::atomic<std::int64_t> host_ns { 0 };
    std::atomic<std::int64_t> late_ns { 0 };
};
LinkCounters &link_counters();

std::mutex &registry_mutex();
// Notified whenever a report is queued or a device goes away.
std::condition_variable &registry_cv();

// The calls below expect registry_mutex() to be held.
Settings &settings_locked();
const std::vector<std::shared_ptr<EmuDevice>> &attached_locked();
std::shared_ptr<EmuDevice> find_locked(const std::string &path);
void detach_locked(EmuDevice &device);
// A device instance, and a device path (device_node.h), never handed out before.
std::string next_instance_locked();
std::string next_path_locked();
// Appends a device to the enumeration order.
void add_locked(std::shared_ptr<EmuDevice> device);

} // namespace vexa::emu
