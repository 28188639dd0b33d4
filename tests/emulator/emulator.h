#pragma once
// The device emulator: implements the hidapi C functions that the device layer calls
// (hid_init, hid_exit, hid_enumerate, hid_free_enumeration, hid_open_path,
// hid_set_nonblocking, hid_write, hid_read_timeout, hid_close, hid_error) over a model of the
// Vexa: 1 MiB of STM32F4 flash from 0x08000000 with its real sector map (4 x 16 KiB, 64 KiB,
// 7 x 128 KiB), erase to 0xFF, programming that only clears bits, and the command protocol.
// Test executables link it in place of libhidapi; the same code builds as the preload library
// libvexa_hid_preload.so (preload_front_end.cpp), which gives the unchanged application an
// emulated device configured from the environment. Thread-safe.
//
// This header is the control surface for tests: attach and detach devices, set and inspect the
// flash, inject faults, read the exchange log.
//
// How the emulated firmware answers (one 64-byte report per request, queued on every open
// handle of the device, as a hidraw node copies each input report to every reader):
//   0x5D status  -> code 0x5D (or set_status_code), Len 1, data byte 0 = 1
//   0x56 read    -> code 0x58, Addr echoed, Len = min(Len, 52), the flash bytes (0xFF outside)
//   0x57 write   -> programs old AND new, then code 0x58, Addr echoed, Len, and the bytes the
//                   flash holds afterwards; Len above 52 is refused (code 0, nothing written)
//   0x55 erase   -> erases the Len sectors listed in Data, then code 0x59; a sector number
//                   above 11 or Len above 52 refuses the whole command (code 0, nothing erased)
//   anything else -> code 0
// A request that hid_write fails (WriteError, Vanish, a detached device) never reaches the
// device: it executes nothing and is not in the exchange log, though it counts for `nth`.
// Device paths are never reused, not even across reset(), except that a device kept in a state
// file (state_file.h) is one device whose path is its node beside the file, in every process
// alike. On Linux a path is a real file standing for the device's hidraw node (device_node.h).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vexa::emu {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t FLASH_BASE = 0x08000000;
inline constexpr std::size_t FLASH_SIZE = 1024 * 1024;

// Sector number of an address, or -1 outside the flash.
int sector_of(std::uint32_t addr);
std::uint32_t sector_start(int sector);
std::size_t sector_size(int sector);

enum class FaultKind {
    NoReply, // the reply never comes: hid_read_timeout returns 0 (at once, see below)
    WrongCode, // the reply carries code `value`
    WrongAddr, // the reply carries address `value`
    BadEcho, // the write echo has its first data byte inverted
    ShortReply, // the reply report is `value` bytes long (0..63)
    StaleReplies, // `value` extra copies of the reply are queued after it
    ReadError, // hid_read_timeout returns -1 (hid_error: "emulated read error")
    WriteError, // hid_write returns -1
    Vanish, // the device is detached at this exchange: this write fails and the device
            // disappears from enumeration
    ReadbackDiff, // a read whose range covers `addr` returns that byte inverted (the flash is
                  // unchanged); fires on every such read until cleared
    ShortData, // a read reply carries only `value` data bytes (Len = value)
};

struct Fault
{
    FaultKind kind;
    // Which exchange triggers it: the `nth` (0-based) request whose code is `code`
    // (0 = any code). ReadbackDiff ignores these and triggers on the address.
    std::uint32_t code = 0;
    int nth = 0;
    std::uint32_t value = 0;
    std::uint32_t addr = 0;
};

// One request as the device received it, and the time-out the host waited with for the reply.
struct Exchange
{
    std::uint32_t code = 0;
    std::uint32_t addr = 0;
    std::uint32_t len = 0;
    Bytes data; // the 52 payload bytes as sent
    int read_timeout_ms = -2; // time-out of the hid_read_timeout that fetched the reply
                              // (-2: not read yet)
};

class Device
{
public:
    virtual ~Device() = default;
    virtual std::string path() const = 0;

    // Flash access that bypasses the protocol (for setting up and checking).
    virtual Bytes read(std::uint32_t addr, std::size_t n) const = 0;
    virtual void load(std::uint32_t addr, const Bytes &bytes) = 0; // sets bytes exactly
    virtual void erase_sector(int sector) = 0;
    // (load and erase_sector throw std::out_of_range outside the flash.)

    virtual void inject(const Fault &fault) = 0;
    virtual void clear_faults() = 0;
    virtual void set_openable(bool openable) = 0; // false: hid_open_path fails
    // This device's own link latency for each half of an exchange, in place of the global one
    // (set_latency below): adapters on separate ports of a bench need not answer alike.
    virtual void set_link_latency(
        std::chrono::microseconds on_write, std::chrono::microseconds on_read)
        = 0;
    virtual void set_status_code(std::uint32_t code) = 0; // reply code of the status query (0x5D)

    virtual std::vector<Exchange> exchanges() const = 0;
    virtual void clear_exchanges() = 0;
    virtual int open_handles() const = 0; // handles opened and not closed yet
    virtual int erase_count() const = 0; // erase commands executed
};

struct DeviceSetup
{
    std::optional<std::string> firmware_version = std::string("5.6.0"); // nullopt: no valid
                                                                        // firmware_info
    Bytes serial = { 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B,
        0x0C }; // empty: factory header FF
    int boot_mode = 0;
    bool fill_user_data = true; // pseudo-random bytes in the uninterpreted Block 1 areas and
                                // in Blocks 2, 4, 5 and sector 3 so overwrites show
    Bytes image; // installed image in Block 6 (with 55 AA after it)
};

// Builds a Block 1 image as a device with this setup would hold it.
Bytes make_block1(const DeviceSetup &setup);

// Attaches a new device (appended to the enumeration order) and returns it. Throws
// std::invalid_argument for a setup no device could hold (a serial that is neither empty nor
// 12 bytes, a version that is not major.minor.patch of bytes, a boot mode above 255, an image
// that does not fit sectors 6 to 11 with its tail).
std::shared_ptr<Device> attach(const DeviceSetup &setup = {});
// Attaches a device whose flash lives in `file`: a raw image of the 1 MiB flash (file offset 0
// is address FLASH_BASE). A missing file is created holding a device built from `setup`; an
// existing one is taken as it is. Every erase and every write that changes flash lands in the
// file at once (only the changed bytes are written), so the device outlives the process and
// outside tools can inspect it. A file backs at most one attached device and is locked
// against other processes while a device of this process uses it; after a detach the same
// file can be attached again. Throws std::runtime_error naming the file and the reason when it
// cannot be created, opened or locked, is not a regular file of exactly FLASH_SIZE bytes, or
// already backs an attached device; a malformed file is never changed.
std::shared_ptr<Device> attach_file(
    const std::string &file, const DeviceSetup &setup = {}, bool shared = false);
void detach(const std::shared_ptr<Device> &device);
// Detaches every device and clears global settings; call at the start of every test.
void reset();
std::vector<std::shared_ptr<Device>> devices();

// The link's latency (default 0) for each half of an exchange: hid_write returns when the
// report has reached the device, and its reply reaches the host that long after the device
// has answered (a read that comes later finds it waiting). Also the time per erased 128 KiB
// sector (smaller sectors pro rata; default 0), during which the device does not answer.
void set_latency(std::chrono::microseconds per_half);
// The same with the two halves apart: `on_write` for the report, `on_read` for the reply.
void set_latency(std::chrono::microseconds on_write, std::chrono::microseconds on_read);
void set_erase_time(std::chrono::microseconds per_128k_sector);
// How long before a moment of the link a wait stops sleeping and spins (default 300 µs): the
// scheduler wakes a sleeper a tenth of a millisecond late or more, which would be charged to
// the host under test. Many devices at once on few cores would spin the cores away: 0 sleeps.
void set_spin(std::chrono::microseconds spin);
// When true (default), a read with no reply returns 0 at once instead of waiting out its
// time-out; the time-out asked for is still recorded in the exchange log.
void set_fast_timeouts(bool fast);
// When false, devices stop adding to their exchange log (default true). A long-running
// process that never reads the log (the preload library) would otherwise grow by about a
// hundred bytes an exchange.
void set_exchange_log(bool keep);
// What the emulated link has seen since the last reset(): the reports written to a device,
// the host's own time between the calls on its open handles (from one call's return to the
// next call), and how much later than the link's moments the emulator's waits ended (time
// the scheduler, not the host, adds).
struct LinkStats
{
    std::uint64_t exchanges = 0;
    std::chrono::nanoseconds host { 0 };
    std::chrono::nanoseconds late { 0 };
};
LinkStats link_stats();
// Makes hid_enumerate fail (returns NULL with hid_error(NULL) set) while true.
void set_enumerate_fails(bool fails);

} // namespace vexa::emu
