#include "emulator/transport.h"

#include "emulator/registry.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace vexa::emu {

namespace {

constexpr std::uint8_t NO_REPORT_ID = 0;

// The scheduler wakes a sleeping thread a tenth of a millisecond late or more, which at two
// 1 ms waits per exchange would be charged to the host under test. So every wait for a moment
// of the link sleeps to shortly before it (the setting `spin`) and spins the rest.

void spin_until(Clock::time_point moment)
{
    // Spin rather than yield: a yield can hand the core to another thread for a whole slice.
    while (Clock::now() < moment) { }
}

void wait_precisely_until(Clock::time_point moment, std::chrono::microseconds spin)
{
    if (moment - Clock::now() > spin)
        std::this_thread::sleep_until(moment - spin);
    spin_until(moment);
}

std::int64_t ns(Clock::duration d)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

// Accounts one call on a handle for link_stats(): the host's time since the handle's previous
// call returned, and the moment this one returns.
class CallAccount
{
public:
    explicit CallAccount(std::atomic<std::int64_t> &last_return)
        : _last_return(last_return)
        , _entry(Clock::now())
    {
        if (const std::int64_t last = _last_return.load(); last != 0)
            link_counters().host_ns += ns(_entry.time_since_epoch()) - last;
    }
    ~CallAccount() { _last_return = ns(Clock::now().time_since_epoch()); }
    CallAccount(const CallAccount &) = delete;
    CallAccount &operator=(const CallAccount &) = delete;

    Clock::time_point entry() const { return _entry; }
    // The call waited for `moment` of the link and is past it now.
    static void waited_for(Clock::time_point moment)
    {
        link_counters().late_ns += std::max<std::int64_t>(0, ns(Clock::now() - moment));
    }

private:
    std::atomic<std::int64_t> &_last_return;
    Clock::time_point _entry;
};

} // namespace

Connection::Connection(std::shared_ptr<EmuDevice> device)
    : _device(std::move(device))
{
    _device->add_port_locked(&_port);
}

Connection::~Connection()
{
    std::lock_guard lock(registry_mutex());
    _device->remove_port_locked(&_port);
}

int Connection::write(std::span<const std::uint8_t> packet, std::string &error)
{
    if (packet.empty()) {
        error = "empty packet";
        return -1;
    }
    if (packet[0] != NO_REPORT_ID) {
        error = "the device uses no numbered reports, got report ID " + std::to_string(packet[0]);
        return -1;
    }
    if (packet.size() > REPORT_SIZE + 1) {
        error = "packet of " + std::to_string(packet.size()) + " bytes exceeds the report size";
        return -1;
    }
    // The report spends the write half of the link latency on its way, the reply the read
    // half on its way back; a host that reads late finds the reply waiting, as in the
    // kernel's report buffer. The emulator does the device's work at once and then waits out
    // the rest of the way there, so its own bookkeeping (and the state file's writes) is not
    // charged to the host.
    const CallAccount account(_last_return);
    const Clock::time_point start = account.entry();
    Clock::time_point arrival = start;
    WriteOutcome out;
    std::chrono::microseconds spin { 0 };
    {
        std::lock_guard lock(registry_mutex());
        if (!_device->attached_locked()) {
            error = "device disconnected";
            return -1;
        }
        const Settings &s = settings_locked();
        spin = s.spin;
        const auto &own = _device->link_latency_locked();
        arrival = start + (own ? own->first : s.write_latency);
        out = _device->receive_locked(packet.subspan(1), _port, s.erase_time_128k, arrival,
            own ? own->second : s.read_latency);
    }
    ++link_counters().exchanges;
    if (arrival > start) {
        wait_precisely_until(arrival, spin);
        CallAccount::waited_for(arrival);
    }
    if (!out.ok) {
        error = out.error;
        return -1;
    }
    return static_cast<int>(packet.size());
}

int Connection::read(std::span<std::uint8_t> buf, int timeout_ms, std::string &error)
{
    const CallAccount account(_last_return);
    std::unique_lock lock(registry_mutex());
    const bool forever = timeout_ms < 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
    auto &queue = _port.queue;
    const auto give_up = [&](int result) {
        _device->note_read_locked(_port.last_seq, timeout_ms);
        return result;
    };

    for (;;) {
        if (!_device->attached_locked()) {
            error = "device disconnected";
            return give_up(-1);
        }
        const auto now = Clock::now();
        if (!queue.empty() && queue.front().ready_at <= now) {
            QueuedReport report = std::move(queue.front());
            queue.pop_front();
            if (report.ready_at > account.entry())
                CallAccount::waited_for(report.ready_at); // not when it was waiting already
            _device->note_read_locked(report.seq, timeout_ms);
            if (report.read_error) {
                error = "emulated read error";
                return -1;
            }
            const std::size_t n = std::min(buf.size(), report.bytes.size());
            std::copy_n(report.bytes.begin(), n, buf.begin());
            return static_cast<int>(n);
        }
        if (!forever && now >= deadline)
            return give_up(0);
        // With fast time-outs a read that no report will answer in time returns at once; a
        // report that is merely busy (an erase in progress) is still waited for.
        const bool answer_in_time
            = !queue.empty() && (forever || queue.front().ready_at <= deadline);
        if (settings_locked().fast_timeouts && !answer_in_time && !(forever && queue.empty()))
            return give_up(0);
        if (queue.empty() && forever) {
            registry_cv().wait(lock);
            continue;
        }
        auto wake = forever ? queue.front().ready_at : deadline;
        if (!queue.empty())
            wake = std::min(wake, queue.front().ready_at);
        if (const auto spin = settings_locked().spin; wake - now > spin) {
            registry_cv().wait_until(lock, wake - spin); // a detach or a new reply wakes it
        } else {
            lock.unlock();
            spin_until(wake);
            lock.lock();
        }
    }
}

std::optional<std::vector<DeviceInfo>> enumerate(
    std::uint16_t vendor_id, std::uint16_t product_id, std::string &error)
{
    std::lock_guard lock(registry_mutex());
    if (settings_locked().enumerate_fails) {
        error = "emulated enumeration failure";
        return std::nullopt;
    }
    std::vector<DeviceInfo> out;
    if ((vendor_id == 0 || vendor_id == VENDOR_ID)
        && (product_id == 0 || product_id == PRODUCT_ID)) {
        for (const auto &d : attached_locked())
            out.push_back({ d->path() });
    }
    return out;
}

std::unique_ptr<Connection> open(const std::string &path, std::string &error, int *error_number)
{
    std::lock_guard lock(registry_mutex());
    auto device = find_locked(path);
    if (!device) {
        error = "no such device: " + path;
        return nullptr;
    }
    // hidapi's hidraw back end: "Failed to open a device with path '...': <strerror>".
    const auto refuse = [&](int number) {
        error = "Failed to open a device with path '" + path + "': " + std::strerror(number);
        if (error_number)
            *error_number = number;
        return nullptr;
    };
    if (!device->openable_locked())
        return refuse(EACCES);
#ifndef _WIN32
    // The node file stands for the hidraw node: its mode and owner decide who may open it.
    if (const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW); fd >= 0)
        ::close(fd);
    else if (errno == EACCES || errno == EPERM)
        return refuse(errno);
#endif
    return std::make_unique<Connection>(std::move(device));
}

} // namespace vexa::emu
