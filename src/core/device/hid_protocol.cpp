/*
 * Builds the request packets for the HID command protocol, parses the replies and lists the
 * attached devices. Packing and parsing keep no state and do no I/O: a caller sends the packet
 * itself and passes the received bytes back in. Enumeration runs under one process-wide mutex,
 * starts hidapi if needed, then copies hidapi's list into records that own their text. An empty
 * result means no device was found, while a failure of the HID layer is thrown.
 */
#include "core/device/hid_protocol.h"

#include "core/device/flash_map.h"

#include <QString>

#include <hidapi.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

namespace vexa {

namespace {

// Request offsets are one more than the reply's because byte 0 carries the report ID. Data starts
// at 13, so 13 + 52 bytes fill the 65-byte packet exactly.
constexpr std::size_t PKT_CODE_OFF = 1;
constexpr std::size_t PKT_ADDR_OFF = 5;
constexpr std::size_t PKT_LEN_OFF = 9;
constexpr std::size_t PKT_DATA_OFF = 13;

constexpr std::size_t REPLY_CODE_OFF = 0;
constexpr std::size_t REPLY_ADDR_OFF = 4;
constexpr std::size_t REPLY_LEN_OFF = 8;

// hidapi (0.13 on Linux) leaves these notes in hid_error(NULL) when hid_enumerate finds nothing
// or did not fail at all; they are not failures of the HID layer.
constexpr std::array<std::wstring_view, 3> NOTHING_FOUND_TEXTS = {
    L"Success",
    L"No HID devices with requested VID/PID found in the system.",
    L"No HID devices found in the system.",
};

// Frees the whole linked list, also when building a record throws.
struct EnumerationDeleter
{
    void operator()(hid_device_info *list) const { hid_free_enumeration(list); }
};
using EnumerationList = std::unique_ptr<hid_device_info, EnumerationDeleter>;

void init_hidapi_once()
{
    static std::once_flag once;
    // A throwing call leaves the flag unset, so a later enumeration tries again.
    std::call_once(once, [] {
        if (hid_init() != 0)
            throw HidUnavailableError("the USB HID layer could not be started: "
                + hid_text_or(hid_error(nullptr), "hid_init failed"));
    });
}

} // namespace

Packet _pack_cmd(std::uint32_t code, std::uint32_t addr, std::uint32_t length,
    std::span<const std::uint8_t> data)
{
    Packet packet {}; // report ID 0, zero-filled payload
    put_le32(packet, PKT_CODE_OFF, code);
    put_le32(packet, PKT_ADDR_OFF, addr);
    put_le32(packet, PKT_LEN_OFF, length);
    // Data beyond 52 bytes is dropped without an error, and the length field keeps the caller's
    // value, so larger writes must be split beforehand.
    const std::size_t n = std::min(data.size(), DATA_SIZE);
    if (n > 0)
        std::memcpy(packet.data() + PKT_DATA_OFF, data.data(), n);
    return packet;
}

void _unpack_resp_into(std::span<const std::uint8_t> raw, ReplyFrame &out)
{
    if (raw.size() < REPLY_HEADER_SIZE)
        throw VexaFlashError(FailureKind::bad_answer,
            QString::asprintf("响应过短: %zu 字节", raw.size()).toStdString());
    out.code = get_le32(raw, REPLY_CODE_OFF);
    out.addr = get_le32(raw, REPLY_ADDR_OFF);
    out.length = get_le32(raw, REPLY_LEN_OFF);
    const std::size_t received = raw.size() - REPLY_HEADER_SIZE;
    // The device's length is not trusted for the copy: a 20-byte reply claiming 52 yields 8 bytes,
    // and a 64-byte reply claiming 100 yields 52. `length` still holds the claimed number. Bytes
    // past `size` in a reused frame are left over from earlier replies.
    out.size = std::min({ static_cast<std::size_t>(out.length), DATA_SIZE, received });
    if (out.size > 0)
        std::memcpy(out.bytes.data(), raw.data() + REPLY_HEADER_SIZE, out.size);
}

Reply to_reply(const ReplyFrame &frame)
{
    const auto data = frame.data();
    return Reply { frame.code, frame.addr, frame.length, Bytes(data.begin(), data.end()) };
}

Reply _unpack_resp(std::span<const std::uint8_t> raw)
{
    ReplyFrame frame;
    _unpack_resp_into(raw, frame);
    return to_reply(frame);
}

std::string hid_text(const wchar_t *text)
{
    if (text == nullptr)
        return {};
    return QString::fromWCharArray(text).toStdString();
}

std::string hid_text_or(const wchar_t *text, const char *fallback)
{
    std::string result = hid_text(text);
    return result.empty() ? std::string(fallback) : result;
}

std::string enumeration_failure(const wchar_t *text)
{
    if (text == nullptr || *text == L'\0')
        return {};
    // The match is exact, so a note worded differently counts as a failure.
    const std::wstring_view view(text);
    if (std::find(NOTHING_FOUND_TEXTS.begin(), NOTHING_FOUND_TEXTS.end(), view)
        != NOTHING_FOUND_TEXTS.end())
        return {};
    return hid_text(text);
}

// The mutex is not recursive: a thread that holds it must not call enumerate_vexa, which would
// deadlock.
std::mutex &hid_discovery_lock()
{
    static std::mutex lock;
    return lock;
}

namespace {

// A serial number fit to name a lock: 1 to 64 ASCII letters and digits, else nothing.
std::string usb_serial(const wchar_t *text)
{
    constexpr std::size_t MAX_SERIAL = 64;
    std::string out;
    for (const wchar_t *c = text; c && *c; ++c) {
        const bool alnum = (*c >= L'0' && *c <= L'9') || (*c >= L'A' && *c <= L'Z')
            || (*c >= L'a' && *c <= L'z');
        // An unfit serial is rejected whole, not shortened, since two cut serials could coincide.
        // Length 64 passes; a 65th character empties the result.
        if (!alnum || out.size() == MAX_SERIAL)
            return {};
        out.push_back(static_cast<char>(*c));
    }
    return out;
}

} // namespace

std::vector<DeviceRecord> enumerate_vexa()
{
    const std::lock_guard discovery(hid_discovery_lock());
    init_hidapi_once();
    EnumerationList list(hid_enumerate(VID, PID));
    std::vector<DeviceRecord> records;
    // A null list means either no device or a failure, and only the error text tells them apart.
    // It is read with the lock still held, before another enumeration or open can replace it.
    if (!list) {
        const std::string failure = enumeration_failure(hid_error(nullptr));
        if (!failure.empty())
            throw HidError(failure);
        return records;
    }
    for (const hid_device_info *info = list.get(); info != nullptr; info = info->next) {
        DeviceRecord record;
        // Building a std::string from a null pointer is undefined, so a missing path becomes
        // empty.
        record.path = info->path ? info->path : "";
        record.vendor_id = info->vendor_id;
        record.product_id = info->product_id;
        record.serial = usb_serial(info->serial_number);
        records.push_back(std::move(record));
    }
    return records;
}

} // namespace vexa
