#pragma once
// One device connection: opens the first attached device, confirms that it runs, reads its
// serial number and Block 1, and offers the verified flash primitives and the three device
// operations (upgrade, user-data reset, boot-mode write). Created for one use, used on one
// thread, closed when it goes out of scope. Tested against the device emulator.

#include "core/device/flash_map.h"
#include "core/device/hid_protocol.h"

#include <QString>

#include <functional>
#include <mutex>
#include <span>
#include <vector>

struct hid_device_;
typedef struct hid_device_ hid_device;

namespace vexa {

using ProgressCb = std::function<void(double)>;

// What an upgrade built the new Block 1 on: the Block 1 the connection read (the usual case),
// or, for a device whose Block 1 is incomplete (an earlier write was cut off), the newest
// backup of its settings or, without one, the default settings of a data reset.
enum class Block1Source { device, backup, defaults };

// Bytes written to flash in one run: a body and the few bytes that follow it (an image and its
// verification tail), so that a large body is never copied to have something appended.
struct FlashRecord
{
    std::span<const std::uint8_t> body;
    std::span<const std::uint8_t> tail;

    FlashRecord(std::span<const std::uint8_t> b = {}, std::span<const std::uint8_t> t = {})
        : body(b)
        , tail(t)
    { }
    FlashRecord(const Bytes &b)
        : body(b)
    { }
    std::size_t size() const { return body.size() + tail.size(); }
    // The `n` bytes at `offset`: a view into the body where they lie inside it, else copied
    // into `scratch` (at least `n` bytes).
    std::span<const std::uint8_t> piece(
        std::size_t offset, std::size_t n, std::span<std::uint8_t> scratch) const;
};

class VexaDevice
{
public:
    explicit VexaDevice(int timeout_ms = DEFAULT_TIMEOUT_MS, std::mutex *hid_lock = nullptr);
    ~VexaDevice(); // closes the handle
    VexaDevice(const VexaDevice &) = delete;
    VexaDevice &operator=(const VexaDevice &) = delete;

    const QString &version() const { return _version_str; }
    const QString &serial() const { return _serial_str; }
    bool is_open() const { return _dev != nullptr; }
    // Whether the Block 1 read when connecting (or last written) is complete: only then does
    // the version describe the installed firmware and the settings hold.
    bool block1_complete() const { return _block1_complete; }
    // A device that answers and has a serial number but an incomplete Block 1: an upgrade
    // repairs it, nothing else may write it.
    bool needs_repair() const { return !_serial_str.isEmpty() && !_block1_complete; }

    bool try_connect();
    // The same for the attached device at `path` (as enumeration reports it) only.
    bool try_connect_path(const std::string &path);
    // The same for a device that an enumeration just made reported, without enumerating again.
    bool try_connect_record(const DeviceRecord &record);
    // Why the last connection attempt could not open the device (hidapi's text); empty when it
    // opened. `open_denied()`: the system refused this user access to the device's node.
    const std::string &open_error() const { return _open_error; }
    bool open_denied() const { return _open_denied; }
    void close();
    int get_pc_enum_type() const;

    // Device operations. Each one first saves the Block 1 it read (when complete) as a backup
    // and stops with Block1BackupError, before any device traffic, when that fails.
    Block1Source flash_firmware(std::span<const std::uint8_t> bin_data,
        const std::vector<long long> &version, const ProgressCb &progress_cb = {});
    void delete_data(const ProgressCb &progress_cb = {});
    void set_pc_enum_type(int mode, std::mutex *hid_lock = nullptr);

    // Transport.
    void _raw_write(std::uint32_t code, std::uint32_t addr = 0, std::uint32_t length = 0,
        std::span<const std::uint8_t> data = {});
    Reply _raw_read(int timeout_ms = 0);
    // The same wait and checks as _raw_read, into a caller's frame (no allocation).
    void _raw_read_into(ReplyFrame &out, int timeout_ms = 0);
    void _flush_buffer();

    // Flash primitives; callers make sure the connection is open.
    Bytes _read_flash(std::uint32_t addr, std::size_t total);
    // Reads `record.size()` bytes at `addr` back piece by piece and compares them with the
    // record, without holding a copy; stops at the first difference.
    bool _flash_holds(std::uint32_t addr, const FlashRecord &record);
    void _write_flash(std::uint32_t addr, const FlashRecord &data, double progress_start = 0.0,
        double progress_end = 1.0, const ProgressCb &progress_cb = {});
    void _erase_flash(const std::vector<int> &sectors);
    bool _read_device_info();
    bool _open_path(const std::string &path);

    // Version parsing and comparison; no connection needed. A null QString is "no text".
    static std::vector<long long> _ver_tuple(const QString &ver_str);
    static bool _ver_ge(const QString &ver_str, const QString &threshold);

    // Fields, in the order construction sets them (the handle is private, below).
    int _timeout_ms;
    std::mutex *_hid_lock;
    QString _version_str;
    QString _serial_str;
    Bytes _block1_data;
    bool _block1_complete = false;
    // An erase has been sent on this connection: the flash may no longer hold what was read.
    bool _flash_changed = false;
    std::string _open_error;
    bool _open_denied = false;

private:
    hid_device *_dev = nullptr; // open while connected; only the transport uses it
};

// Binds a connection to a scope: yields the connection itself and closes it when the scope
// ends, normally or by an error (which passes on unchanged).
class ClosingScope
{
public:
    explicit ClosingScope(VexaDevice &dev)
        : _dev(dev)
    { }
    ~ClosingScope() { _dev.close(); }
    ClosingScope(const ClosingScope &) = delete;
    ClosingScope &operator=(const ClosingScope &) = delete;

    VexaDevice &operator*() const { return _dev; }
    VexaDevice *operator->() const { return &_dev; }

private:
    VexaDevice &_dev;
};

} // namespace vexa
