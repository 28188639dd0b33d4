#pragma once
// One emulated Vexa: its flash, the firmware's answers to the command protocol, armed faults,
// the exchange log and the open handles (ports) that receive its reply reports.
//
// Every method whose name ends in _locked expects the emulator lock (registry_mutex()) to be
// held; the Device interface methods take it themselves.

#include "emulator/emulator.h"
#include "emulator/flash.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vexa::emu {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t REPORT_SIZE = 64; // one HID report, without a report ID
inline constexpr std::size_t HEADER_SIZE = 12; // Code, Addr, Len
inline constexpr std::size_t PAYLOAD_SIZE = 52; // Data
inline constexpr std::uint32_t STATUS_RUNNING = 1; // data byte 0 of the status reply

// One reply report waiting to be read, or an injected read error in its place.
struct QueuedReport
{
    Bytes bytes;
    std::uint64_t seq = 0; // the request it answers
    Clock::time_point ready_at {}; // not deliverable before (an erase takes time)
    bool read_error = false;
};

// The receiving side of one open handle. Like a hidraw node, every open handle of a device
// gets its own copy of each report the device sends.
struct Port
{
    std::deque<QueuedReport> queue;
    std::uint64_t last_seq = 0; // the last request written through this handle
};

struct WriteOutcome
{
    bool ok = true;
    bool vanished = false; // the device detached itself
    std::string error;
};

class EmuDevice final : public Device
{
public:
    EmuDevice(std::string path, const DeviceSetup &setup);
    // A device over an existing flash (a state file's contents).
    EmuDevice(std::string path, Flash flash);

    std::string path() const override { return _path; }
    Bytes read(std::uint32_t addr, std::size_t n) const override;
    void load(std::uint32_t addr, const Bytes &bytes) override;
    void erase_sector(int sector) override;
    void inject(const Fault &fault) override;
    void clear_faults() override;
    void set_openable(bool openable) override;
    void set_link_latency(
        std::chrono::microseconds on_write, std::chrono::microseconds on_read) override;
    void set_status_code(std::uint32_t code) override;
    std::vector<Exchange> exchanges() const override;
    void clear_exchanges() override;
    int open_handles() const override;
    int erase_count() const override;

    bool attached_locked() const { return _attached; }
    void set_attached_locked(bool attached) { _attached = attached; }
    bool openable_locked() const { return _openable; }
    // The device's own latency of each half, or nothing: the global one applies.
    const std::optional<std::pair<std::chrono::microseconds, std::chrono::microseconds>> &
    link_latency_locked() const
    {
        return _link_latency;
    }
    const FlashStore *store_locked() const { return _flash.store(); }
    void add_port_locked(Port *port);
    void remove_port_locked(Port *port);

    // Takes one 64-byte report written by the host (shorter reports are zero-filled) and
    // queues the reply on every open port. The report reached the device at `arrival`; the
    // reply reaches the host when the command is done (an erase keeps the device busy) and
    // `return_latency` has passed.
    WriteOutcome receive_locked(std::span<const std::uint8_t> report, Port &from,
        std::chrono::microseconds erase_time_128k, Clock::time_point arrival,
        std::chrono::microseconds return_latency);
    // Records the time-out of the read that fetched the reply to request seq (or gave up
    // waiting for it).
    void note_read_locked(std::uint64_t seq, int timeout_ms);

private:
    struct Request
    {
        std::uint32_t code = 0;
        std::uint32_t addr = 0;
        std::uint32_t len = 0;
        Bytes data; // PAYLOAD_SIZE bytes
    };
    struct Armed
    {
        Fault fault;
        int seen = 0;
    };
    struct Logged
    {
        std::uint64_t seq = 0;
        Exchange exchange;
    };
    struct Answer
    {
        Bytes report; // empty: no reply
        std::chrono::microseconds busy { 0 }; // time the command keeps the device busy
    };

    std::vector<Fault> take_firing_locked(std::uint32_t code);
    Answer execute_locked(const Request &req, std::chrono::microseconds erase_time_128k);
    Answer read_flash_locked(const Request &req) const;
    Answer write_flash_locked(const Request &req);
    Answer erase_locked(const Request &req, std::chrono::microseconds erase_time_128k);

    const std::string _path;
    Flash _flash;
    bool _attached = true;
    bool _openable = true;
    std::optional<std::pair<std::chrono::microseconds, std::chrono::microseconds>> _link_latency;
    std::uint32_t _status_code;
    std::vector<Armed> _faults;
    std::vector<Fault> _readback_diffs;
    std::vector<Logged> _log;
    std::uint64_t _next_seq = 1;
    std::vector<Port *> _ports;
    int _erase_count = 0;
};

} // namespace vexa::emu
