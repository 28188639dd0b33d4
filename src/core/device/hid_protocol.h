#pragma once
// The HID command protocol: the device's USB identity, the 65-byte request packet
// USB_Command_Define_t, the 64-byte reply, the command codes and device discovery.
// Every exchange is one request written and one reply read; the device echoes each written
// chunk. Tested against the device emulator in tests/emulator.

#include "core/failure.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexa {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint16_t VID = 0x0E3A;
inline constexpr std::uint16_t PID = 0xB373;
inline constexpr std::size_t PACKET_SIZE = 65;
inline constexpr std::size_t DATA_SIZE = 52;
inline constexpr std::size_t REPLY_HEADER_SIZE = 12;

inline constexpr std::uint32_t CMD_ERASE_FLASH = 0x55;
inline constexpr std::uint32_t CMD_READ_FLASH = 0x56;
inline constexpr std::uint32_t CMD_WRITE_FLASH = 0x57;
inline constexpr std::uint32_t CMD_DATA = 0x58;
inline constexpr std::uint32_t CMD_FINISH = 0x59;
inline constexpr std::uint32_t CMD_GET_SYS_RUN_STATUS = 0x5D;
inline constexpr std::uint32_t CMD_SET_STATUS = 0x5E; // defined only
inline constexpr std::uint32_t CMD_GO_TO_BOOT = 0x60; // defined only
inline constexpr std::uint32_t CMD_RESET = 0x61; // defined only
inline constexpr std::uint32_t CMD_SET_WORK_MODE = 0x62; // defined only

inline constexpr int ERASE_TIMEOUT_MS = 15000;
inline constexpr int DEFAULT_TIMEOUT_MS = 1000;

// The recoverable failure of a device operation: what() is the text for the log, kind() what
// the user is told.
class VexaFlashError : public Error
{
public:
    using Error::Error;
};

// A failure reported by the HID layer itself (hidapi's own text, kept as the cause): the
// operating system gave the connection up. Never a VexaFlashError.
class HidError : public Error
{
public:
    explicit HidError(const std::string &text, FailureKind kind = FailureKind::connection_lost)
        : Error(kind, text, text)
    { }
};

// hid_init failed: the system's HID layer could not be started, so no adapter can be seen.
class HidUnavailableError : public HidError
{
public:
    explicit HidUnavailableError(const std::string &text)
        : HidError(text, FailureKind::hid_unavailable)
    { }
};

using Packet = std::array<std::uint8_t, PACKET_SIZE>;

// A parsed reply: the three header fields as received, and at most min(length, 52) data bytes.
struct Reply
{
    std::uint32_t code = 0;
    std::uint32_t addr = 0;
    std::uint32_t length = 0;
    Bytes data;
};

// One attached device as hid_enumerate reports it.
struct DeviceRecord
{
    std::string path;
    // The USB serial number as enumeration reports it: letters and digits only, else empty.
    std::string serial;
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
};

// A reply held in place without allocation: the three header fields as received and at most
// min(length, 52) data bytes. The connection's exchanges use it; Reply is its owning form.
struct ReplyFrame
{
    std::uint32_t code = 0;
    std::uint32_t addr = 0;
    std::uint32_t length = 0;
    std::array<std::uint8_t, DATA_SIZE> bytes {};
    std::size_t size = 0;

    std::span<const std::uint8_t> data() const { return { bytes.data(), size }; }
};

Packet _pack_cmd(std::uint32_t code, std::uint32_t addr = 0, std::uint32_t length = 0,
    std::span<const std::uint8_t> data = {});
// Throws VexaFlashError "响应过短: {n} 字节" for fewer than 12 bytes.
Reply _unpack_resp(std::span<const std::uint8_t> raw);
// The same parse into a caller's frame; the same error for fewer than 12 bytes.
void _unpack_resp_into(std::span<const std::uint8_t> raw, ReplyFrame &out);
// The owning copy of a frame.
Reply to_reply(const ReplyFrame &frame);
// The attached devices in enumeration order; throws HidError when enumeration itself fails.
// Calls hid_init once per process (thread-safe) before the first enumeration.
std::vector<DeviceRecord> enumerate_vexa();

// Serialises what hidapi does process-wide: enumerating and opening (their failure texts are
// one per process). enumerate_vexa takes it; so does whoever opens a device.
std::mutex &hid_discovery_lock();

// hidapi's wide error text as UTF-8; empty for a null pointer.
std::string hid_text(const wchar_t *text);
// The same, or `fallback` when hidapi gave no text.
std::string hid_text_or(const wchar_t *text, const char *fallback);
// What hidapi's error text means after hid_enumerate returned no list: empty when it means
// that no device is attached (no text, "Success", or hidapi's own "no device found" notes),
// otherwise the text of the failure.
std::string enumeration_failure(const wchar_t *text);

} // namespace vexa
