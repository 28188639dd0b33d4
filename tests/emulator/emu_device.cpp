/*
 * Models the device end of the command protocol: a request report goes in, the flash model is read
 * or changed, and a reply report is queued on every open port. receive_locked drives each
 * exchange: it picks the armed faults that fire, logs the request, has execute_locked run it,
 * alters the reply and queues it. note_read_locked later completes the log entry once the host has
 * read or given up. Flash, faults, log and ports are shared state under the registry lock, which
 * the public methods take and the _locked ones expect to be held already.
 */
#include "emulator/emu_device.h"

#include "emulator/byte_order.h"
#include "emulator/device_image.h"
#include "emulator/registry.h"

#include <algorithm>
#include <cstdio>

namespace vexa::emu {

namespace {

// Command codes the firmware answers.
constexpr std::uint32_t CODE_ERASE = 0x55;
constexpr std::uint32_t CODE_READ = 0x56;
constexpr std::uint32_t CODE_WRITE = 0x57;
constexpr std::uint32_t CODE_DATA = 0x58;
constexpr std::uint32_t CODE_FINISH = 0x59;
constexpr std::uint32_t CODE_STATUS = 0x5D;
constexpr std::uint32_t CODE_REJECTED = 0; // what the firmware answers to a request it refuses

constexpr std::size_t CODE_OFF = 0;
constexpr std::size_t ADDR_OFF = 4;
constexpr std::size_t LEN_OFF = 8;
constexpr std::uint8_t INVERT = 0xFF;

// Lays out three little-endian words at offsets 0, 4 and 8, then the payload from offset 12.
// Unused payload bytes stay zero and data beyond 52 bytes is dropped, so the result is always a
// full 64-byte report.
Bytes make_report(std::uint32_t code, std::uint32_t addr, std::uint32_t len,
    std::span<const std::uint8_t> data = {})
{
    Bytes r(REPORT_SIZE, 0);
    put_le32(r, CODE_OFF, code);
    put_le32(r, ADDR_OFF, addr);
    put_le32(r, LEN_OFF, len);
    std::copy_n(data.begin(), std::min(data.size(), PAYLOAD_SIZE), r.begin() + HEADER_SIZE);
    return r;
}

// Applies the faults that change a reply's content; ShortReply comes last so it cuts the
// altered report.
void alter(Bytes &report, const std::vector<Fault> &faults)
{
    for (const Fault &f : faults) {
        switch (f.kind) {
        case FaultKind::WrongCode:
            put_le32(report, CODE_OFF, f.value);
            break;
        case FaultKind::WrongAddr:
            put_le32(report, ADDR_OFF, f.value);
            break;
        case FaultKind::BadEcho:
            // Flips every bit of the first data byte, so 0x3C becomes 0xC3 and the echo is sure to
            // differ.
            report[HEADER_SIZE] ^= INVERT;
            break;
        case FaultKind::ShortData:
            put_le32(report, LEN_OFF, f.value);
            // With value 4, bytes 16 to 63 are zeroed. From 52 up there is nothing to clear, and
            // the start of the fill would lie past the end of the report.
            if (f.value < PAYLOAD_SIZE)
                std::fill(report.begin() + HEADER_SIZE + f.value, report.end(), 0);
            break;
        default:
            break;
        }
    }
    // A separate pass, because the edits above index into a report of full length whatever order
    // the faults were armed in. It only ever shortens: a value of 64 or more changes nothing.
    for (const Fault &f : faults) {
        if (f.kind == FaultKind::ShortReply && f.value < report.size())
            report.resize(f.value);
    }
}

// The firmware cannot tell the host why a command failed; whoever runs the emulator learns it
// here.
void report_store_failure(const StoreError &e)
{
    std::fprintf(stderr, "vexa-emu: %s\n", e.what());
}

bool has(const std::vector<Fault> &faults, FaultKind kind)
{
    return std::any_of(
        faults.begin(), faults.end(), [&](const Fault &f) { return f.kind == kind; });
}

} // namespace

EmuDevice::EmuDevice(std::string path, const DeviceSetup &setup)
    : _path(std::move(path))
    , _status_code(CODE_STATUS)
{
    write_setup(_flash, setup);
}

EmuDevice::EmuDevice(std::string path, Flash flash)
    : _path(std::move(path))
    , _flash(std::move(flash))
    , _status_code(CODE_STATUS)
{ }

Bytes EmuDevice::read(std::uint32_t addr, std::size_t n) const
{
    std::lock_guard lock(registry_mutex());
    return _flash.read(addr, n);
}

void EmuDevice::load(std::uint32_t addr, const Bytes &bytes)
{
    std::lock_guard lock(registry_mutex());
    _flash.load(addr, bytes);
}

void EmuDevice::erase_sector(int sector)
{
    std::lock_guard lock(registry_mutex());
    _flash.erase_sector(sector);
}

void EmuDevice::inject(const Fault &fault)
{
    std::lock_guard lock(registry_mutex());
    // ReadbackDiff matches an address and stays until cleared, so it is kept apart from the
    // counted faults. The others start counting at zero here, which makes nth relative to the
    // moment of injection.
    if (fault.kind == FaultKind::ReadbackDiff)
        _readback_diffs.push_back(fault);
    else
        _faults.push_back({ fault, 0 });
}

void EmuDevice::clear_faults()
{
    std::lock_guard lock(registry_mutex());
    _faults.clear();
    _readback_diffs.clear();
}

void EmuDevice::set_openable(bool openable)
{
    std::lock_guard lock(registry_mutex());
    _openable = openable;
}

void EmuDevice::set_link_latency(
    std::chrono::microseconds on_write, std::chrono::microseconds on_read)
{
    std::lock_guard lock(registry_mutex());
    _link_latency = std::make_pair(on_write, on_read);
}

void EmuDevice::set_status_code(std::uint32_t code)
{
    // Changes only the code in the reply; the status request is still recognised by CODE_STATUS.
    std::lock_guard lock(registry_mutex());
    _status_code = code;
}

std::vector<Exchange> EmuDevice::exchanges() const
{
    std::lock_guard lock(registry_mutex());
    std::vector<Exchange> out;
    out.reserve(_log.size());
    for (const Logged &l : _log)
        out.push_back(l.exchange);
    return out;
}

void EmuDevice::clear_exchanges()
{
    std::lock_guard lock(registry_mutex());
    _log.clear();
}

int EmuDevice::open_handles() const
{
    std::lock_guard lock(registry_mutex());
    return static_cast<int>(_ports.size());
}

int EmuDevice::erase_count() const
{
    std::lock_guard lock(registry_mutex());
    return _erase_count;
}

void EmuDevice::add_port_locked(Port *port)
{
    // The pointer is not owned. The port has to be removed before it is destroyed, since
    // receive_locked writes to the queue of every port listed here.
    _ports.push_back(port);
}

void EmuDevice::remove_port_locked(Port *port)
{
    std::erase(_ports, port);
}

std::vector<Fault> EmuDevice::take_firing_locked(std::uint32_t code)
{
    std::vector<Fault> firing;
    for (Armed &a : _faults) {
        if (a.fault.code != 0 && a.fault.code != code)
            continue;
        // Counts each matching request and fires when the earlier matches equal nth: with nth 2,
        // two requests pass, the third fires, and seen is then 3, so the fault is erased below.
        if (a.seen++ == a.fault.nth)
            firing.push_back(a.fault);
    }
    // A fault fires once.
    std::erase_if(_faults, [](const Armed &a) { return a.seen > a.fault.nth; });
    return firing;
}

WriteOutcome EmuDevice::receive_locked(std::span<const std::uint8_t> report, Port &from,
    std::chrono::microseconds erase_time_128k, Clock::time_point arrival,
    std::chrono::microseconds return_latency)
{
    // A fixed 64-byte copy lets the header be decoded even from a short report; anything beyond 64
    // bytes is ignored.
    Bytes raw(REPORT_SIZE, 0);
    std::copy_n(report.begin(), std::min(report.size(), REPORT_SIZE), raw.begin());
    Request req { get_le32(raw, CODE_OFF), get_le32(raw, ADDR_OFF), get_le32(raw, LEN_OFF),
        Bytes(raw.begin() + HEADER_SIZE, raw.end()) };

    // Taken before the write can fail, so that failed writes count towards nth as well.
    const std::vector<Fault> firing = take_firing_locked(req.code);
    if (has(firing, FaultKind::Vanish)) {
        detach_locked(*this);
        return { false, true, "device disconnected" };
    }
    if (has(firing, FaultKind::WriteError))
        return { false, false, "emulated write error" };

    // Numbers only grow and entries are appended in that order, which keeps _log sorted for the
    // binary search in note_read_locked.
    const std::uint64_t seq = _next_seq++;
    if (settings_locked().keep_exchange_log)
        _log.push_back({ seq, { req.code, req.addr, req.len, req.data } });
    from.last_seq = seq;

    Answer answer = execute_locked(req, erase_time_128k);
    // The command has already run by now, so NoReply loses just the answer: an erase still changes
    // the flash.
    if (has(firing, FaultKind::NoReply) || answer.report.empty())
        return {};
    alter(answer.report, firing);

    QueuedReport queued { answer.report, seq, arrival + answer.busy + return_latency, false };
    std::uint32_t stale = 0;
    for (const Fault &f : firing) {
        if (f.kind == FaultKind::StaleReplies)
            stale += f.value;
    }
    for (Port *port : _ports) {
        QueuedReport first = queued;
        // Only the first copy carries the read error; stale copies queued behind it remain
        // readable.
        first.read_error = has(firing, FaultKind::ReadError);
        port->queue.push_back(std::move(first));
        for (std::uint32_t i = 0; i < stale; ++i)
            port->queue.push_back(queued);
    }
    registry_cv().notify_all();
    return {};
}

void EmuDevice::note_read_locked(std::uint64_t seq, int timeout_ms)
{
    const auto it = std::lower_bound(
        _log.begin(), _log.end(), seq, [](const Logged &l, std::uint64_t s) { return l.seq < s; });
    // Only the first read is recorded, so a stale copy with the same seq cannot overwrite its
    // time-out. If the log was cleared or switched off, no entry matches and nothing happens.
    if (it != _log.end() && it->seq == seq && it->exchange.read_timeout_ms == -2)
        it->exchange.read_timeout_ms = timeout_ms;
}

EmuDevice::Answer EmuDevice::execute_locked(
    const Request &req, std::chrono::microseconds erase_time_128k)
{
    switch (req.code) {
    case CODE_STATUS: {
        const std::uint8_t status[] = { STATUS_RUNNING };
        return { make_report(_status_code, 0, sizeof status, status) };
    }
    case CODE_READ:
        return read_flash_locked(req);
    case CODE_WRITE:
        return write_flash_locked(req);
    case CODE_ERASE:
        return erase_locked(req, erase_time_128k);
    default:
        return { make_report(CODE_REJECTED, req.addr, 0) };
    }
}

EmuDevice::Answer EmuDevice::read_flash_locked(const Request &req) const
{
    const std::size_t count = std::min<std::size_t>(req.len, PAYLOAD_SIZE);
    Bytes data = _flash.read(req.addr, count);
    for (const Fault &f : _readback_diffs) {
        // For a fault at 0x08004010 and a read from 0x08004000, off is 16 and that data byte is
        // inverted in the reply alone.
        const std::uint64_t off = std::uint64_t { f.addr } - req.addr;
        if (f.addr >= req.addr && off < count)
            data[static_cast<std::size_t>(off)] ^= INVERT;
    }
    return { make_report(CODE_DATA, req.addr, static_cast<std::uint32_t>(count), data) };
}

EmuDevice::Answer EmuDevice::write_flash_locked(const Request &req)
{
    // Must precede the call to first(), which may not ask for more than the 52 bytes that data
    // holds.
    if (req.len > PAYLOAD_SIZE)
        return { make_report(CODE_REJECTED, req.addr, req.len) };
    try {
        _flash.program(req.addr, std::span(req.data).first(req.len));
    } catch (const StoreError &e) {
        // Nothing was programmed; a failed write must not look like a good one.
        report_store_failure(e);
        return { make_report(CODE_REJECTED, req.addr, req.len) };
    }
    // The echo is what the flash holds afterwards, so a write over unerased bytes shows.
    const Bytes stored = _flash.read(req.addr, req.len);
    return { make_report(CODE_DATA, req.addr, req.len, stored) };
}

EmuDevice::Answer EmuDevice::erase_locked(
    const Request &req, std::chrono::microseconds erase_time_128k)
{
    const auto sectors = std::span(req.data).first(std::min<std::size_t>(req.len, PAYLOAD_SIZE));
    // The whole list is checked before the first erase, so one bad sector number leaves the flash
    // untouched. An empty list passes and is answered as a finished erase.
    const bool valid = req.len <= PAYLOAD_SIZE
        && std::all_of(
            sectors.begin(), sectors.end(), [](std::uint8_t s) { return s < SECTOR_COUNT; });
    if (!valid) // the chip refuses the whole command and erases nothing
        return { make_report(CODE_REJECTED, 0, req.len) };
    std::chrono::microseconds busy { 0 };
    for (const std::uint8_t s : sectors) {
        try {
            _flash.erase_sector(s);
        } catch (const StoreError &e) {
            // The sectors before this one stay erased, as after an interrupted erase.
            report_store_failure(e);
            return { make_report(CODE_REJECTED, 0, req.len) };
        }
        // Multiplies before dividing to keep the fraction in integer arithmetic. At 800 µs per 128
        // KiB, sectors 0, 4 and 5 add 100, 400 and 800, so the reply is held back by 1300 µs.
        busy += erase_time_128k * static_cast<std::int64_t>(sector_size(s))
            / static_cast<std::int64_t>(SECTOR_128K);
    }
    // Counts completed commands, not sectors; refused or failed ones have returned earlier.
    ++_erase_count;
    return { make_report(CODE_FINISH, 0, req.len, sectors), busy };
}

} // namespace vexa::emu
