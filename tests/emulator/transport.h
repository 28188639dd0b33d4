#pragma once
// The host side of the emulator, free of hidapi's C types: enumerate, open, write, read and
// close, with the latency, erase-time and time-out behaviour of the global settings. The
// hidapi C functions (hidapi_emu.cpp) are a thin layer over these, so that another front end
// (a preload library configured from the environment) can reuse them unchanged.

#include "emulator/emu_device.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vexa::emu {

inline constexpr std::uint16_t VENDOR_ID = 0x0E3A;
inline constexpr std::uint16_t PRODUCT_ID = 0xB373;

struct DeviceInfo
{
    std::string path;
    std::uint16_t vendor_id = VENDOR_ID;
    std::uint16_t product_id = PRODUCT_ID;
};

// One open handle on one device.
class Connection
{
public:
    // Expects the emulator lock held (open() creates connections); the destructor takes it.
    explicit Connection(std::shared_ptr<EmuDevice> device);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Takes a packet as hidapi's hid_write gets it: a report ID (0) and the report.
    // Returns the length written, or -1 with `error` set.
    int write(std::span<const std::uint8_t> packet, std::string &error);
    // Waits up to timeout_ms (negative: without limit) for the next report and copies at most
    // buf.size() bytes of it. Returns the count, 0 on time-out, -1 with `error` set.
    int read(std::span<std::uint8_t> buf, int timeout_ms, std::string &error);

private:
    std::shared_ptr<EmuDevice> _device;
    Port _port;
    // When the handle's previous call returned (nanoseconds of Clock, 0 before the first):
    // the host's time runs from there.
    std::atomic<std::int64_t> _last_return { 0 };
};

// The attached devices matching the ids (0 matches any) in attach order; nullopt with
// `error` set when enumeration is made to fail.
std::optional<std::vector<DeviceInfo>> enumerate(
    std::uint16_t vendor_id, std::uint16_t product_id, std::string &error);
// nullptr with `error` set for an unknown path, a detached device or one that refuses opening.
// A device that refuses opening (set_openable(false)), or whose node file this user may not
// open for reading and writing, fails as hidraw does: hidapi's text with strerror(EACCES), and
// `error_number` (when given) set to the errno of the failed open.
std::unique_ptr<Connection> open(
    const std::string &path, std::string &error, int *error_number = nullptr);

} // namespace vexa::emu
