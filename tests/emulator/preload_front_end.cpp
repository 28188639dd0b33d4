// The preload library's front end: configures the emulator from the environment at the first
// hidapi call and keeps one device attached or detached as the configuration says, checked
// on every hid_enumerate. Problems go to the standard error stream, each distinct text once,
// and fail the enumeration with the same text, so the application reports them as well.

#include "emulator/byte_order.h"
#include "emulator/emulator.h"
#include "emulator/front_end.h"
#include "emulator/preload_config.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <chrono>
#include <thread>

#include <sys/stat.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <unistd.h>
#endif

namespace vexa::emu {

namespace {

struct PreloadState
{
    std::once_flag configured;
    std::mutex mutex;
    PreloadConfig config;
    std::string config_error; // empty: the configuration is usable
    // One slot per state file (one slot without a state file); empty while unplugged.
    std::vector<std::shared_ptr<Device>> devices;
    std::string last_reported;
    bool unplug_armed = false; // the pull of VEXA_EMU_UNPLUG_AT_WRITE has been set up
    // Requests seen so far that VEXA_EMU_KILL_AT and VEXA_EMU_PULL_AT look for.
    int kill_seen = 0;
    int pull_seen = 0;
};

PreloadState &state()
{
    static PreloadState *const s = new PreloadState; // lives as long as the process
    return *s;
}

constexpr std::uint32_t WRITE_REQUEST = 0x57;

void tell(PreloadState &s, const std::string &text)
{
    if (text == s.last_reported)
        return;
    s.last_reported = text;
    std::fprintf(stderr, "vexa-emu: %s\n", text.c_str());
}

void write_stats()
{
    const PreloadState &s = state();
    const LinkStats stats = link_stats();
    const auto us = [](std::chrono::nanoseconds d) {
        return static_cast<long long>(
            std::chrono::duration_cast<std::chrono::microseconds>(d).count());
    };
    std::FILE *f = std::fopen(s.config.stats_file->c_str(), "w");
    const bool written = f
        && std::fprintf(f, "exchanges %llu\nhost_us %lld\nlate_us %lld\n",
               static_cast<unsigned long long>(stats.exchanges), us(stats.host), us(stats.late))
            > 0;
    if ((f && std::fclose(f) != 0) || !written)
        std::fprintf(
            stderr, "vexa-emu: cannot write the statistics to %s\n", s.config.stats_file->c_str());
}

void configure(PreloadState &s)
{
    std::lock_guard lock(s.mutex);
    try {
        s.config = read_preload_config([](const char *name) { return std::getenv(name); });
    } catch (const std::invalid_argument &e) {
        s.config_error = e.what();
        tell(s, s.config_error);
        return;
    }
    set_fast_timeouts(false);
    set_exchange_log(false); // nobody reads it here
    set_latency(s.config.write_latency(), s.config.read_latency());
    set_erase_time(s.config.erase_time_128k);
    set_spin(s.config.spin);
    if (s.config.stats_file)
        std::atexit(write_stats);
    if (!s.config.state_file)
        tell(s,
            "VEXA_EMU_STATE is not set: the emulated device lives in memory and is gone "
            "when the process ends");
}

// The device a missing state file is created with: each in the list has a serial of its own.
DeviceSetup setup_of(std::size_t index)
{
    DeviceSetup setup;
    setup.serial.back() = static_cast<std::uint8_t>(setup.serial.back() + index);
    return setup;
}

bool file_exists(const std::string &path)
{
    struct stat st = {};
    return ::stat(path.c_str(), &st) == 0;
}

// Whether the request (code, addr) is the one `at` names; counts those that match it.
bool reached(const std::optional<RequestAt> &at, int &seen, std::uint32_t code, std::uint32_t addr)
{
    if (!at || at->code != code || at->addr != addr)
        return false;
    return seen++ == at->nth;
}

} // namespace

void kill_this_process()
{
    std::fflush(nullptr);
#ifdef _WIN32
    TerminateProcess(GetCurrentProcess(), 137);
#else
    ::kill(::getpid(), SIGKILL);
#endif
}

std::string kill_at_rename()
{
    front_end_init(); // the configuration is set once, then only read
    return state().config.kill_at_rename.value_or(std::string());
}

namespace {

// A flash write waits here while the pause file exists; the test learns from the ".held" file
// beside it that one is held. Not under the state's lock: other threads go on meanwhile.
void hold_while_paused(const PreloadState &s, std::uint32_t code)
{
    if (!s.config.pause_file || code != WRITE_REQUEST || !file_exists(*s.config.pause_file))
        return;
    if (std::FILE *held = std::fopen((*s.config.pause_file + ".held").c_str(), "w"))
        std::fclose(held);
    while (file_exists(*s.config.pause_file))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

} // namespace

void front_end_request(const unsigned char *packet, std::size_t length)
{
    constexpr std::size_t HEADER = 1 + 8; // report ID, code, address
    if (!packet || length < HEADER)
        return;
    const std::span<const std::uint8_t> request(packet + 1, length - 1);
    const std::uint32_t code = get_le32(request, 0);
    const std::uint32_t addr = get_le32(request, 4);
    PreloadState &s = state();
    hold_while_paused(s, code);
    std::lock_guard lock(s.mutex);
    if (reached(s.config.kill_at, s.kill_seen, code, addr))
        kill_this_process();
    if (!reached(s.config.pull_at, s.pull_seen, code, addr))
        return;
    // The cable comes out: the request finds no device, and with an attach file the device
    // stays out until the file is made again.
    for (auto &device : s.devices) {
        if (device)
            detach(device);
        device.reset();
    }
    if (s.config.attached_file)
        std::remove(s.config.attached_file->c_str());
}

void front_end_init()
{
    PreloadState &s = state();
    std::call_once(s.configured, configure, std::ref(s));
}

bool front_end_refresh(std::string &error)
{
    front_end_init();
    PreloadState &s = state();
    std::lock_guard lock(s.mutex);
    if (!s.config_error.empty()) {
        error = s.config_error;
        return false;
    }
    const bool wanted
        = s.config.attached && (!s.config.attached_file || file_exists(*s.config.attached_file));
    const std::vector<std::string> files = s.config.state_files();
    s.devices.resize(std::max<std::size_t>(files.size(), 1));
    if (!wanted) {
        for (auto &device : s.devices) {
            if (device)
                detach(device);
            device.reset();
        }
        return true;
    }
    const auto attached = devices();
    for (std::size_t i = 0; i < s.devices.size(); ++i) {
        std::shared_ptr<Device> &device = s.devices[i];
        // A device that a pulled cable took away stays out while its attach file is gone;
        // without one it is plugged in again at this enumeration.
        if (device) {
            if (std::find(attached.begin(), attached.end(), device) != attached.end())
                continue;
            device.reset();
            if (s.config.attached_file) {
                std::remove(s.config.attached_file->c_str());
                return true;
            }
        }
        try {
            // Plugged in again, the device gets a new path, as a new hidraw node would.
            device = files.empty() ? attach() : attach_file(files[i], setup_of(i), s.config.shared);
            if (!s.config.device_latencies.empty()) {
                const auto latency = s.config.latency_of(i);
                device->set_link_latency(latency / 2, latency - latency / 2);
            }
            if (i == 0 && s.config.unplug_at_write && !s.unplug_armed) {
                device->inject({ FaultKind::Vanish, WRITE_REQUEST, *s.config.unplug_at_write });
                s.unplug_armed = true;
            }
        } catch (const std::exception &e) {
            // Tried again at the next enumeration: the file may be released or repaired by then.
            error = e.what();
            tell(s, error);
            return false;
        }
    }
    return true;
}

} // namespace vexa::emu
