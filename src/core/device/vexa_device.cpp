#include "core/device/vexa_device.h"

#include "core/device/device_text.h"
#include "core/local/logging.h"
#include "core/versions.h"

#include <hidapi.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

namespace vexa {

namespace {

// The text of the last read failure: hidapi 0.15 keeps it apart (hid_read_error), older
// versions report it through hid_error.
const wchar_t *read_error_text(hid_device *dev)
{
#if HID_API_VERSION >= HID_API_MAKE_VERSION(0, 15, 0)
    return hid_read_error(dev);
#else
    return hid_error(dev);
#endif
}

// Whether a failed open was the system refusing this user the device's node: errno as the open
// left it, or the text hidapi made of it (in this process's language, as strerror gives it; on
// Windows, "Access is denied" as error 5).
bool access_refused(int error_number, const std::string &text)
{
    if (error_number == EACCES || error_number == EPERM)
        return true;
    for (const int refusal : { EACCES, EPERM })
        if (text.find(std::strerror(refusal)) != std::string::npos)
            return true;
    return text.find("(0x00000005)") != std::string::npos;
}

// Replies still queued after a large read are drained with short reads, at most this many.
constexpr int FLUSH_MAX_READS = 128;
constexpr int FLUSH_TIMEOUT_MS = 3;
constexpr std::size_t REPORT_SIZE = PACKET_SIZE - 1; // a reply report carries no report ID
constexpr std::uint32_t MAX_ADDRESS = std::numeric_limits<std::uint32_t>::max();

struct HidCloser
{
    void operator()(hid_device *dev) const { hid_close(dev); }
};
using HidHandle = std::unique_ptr<hid_device, HidCloser>;

[[noreturn]] void fail(FailureKind kind, const QString &text)
{
    throw VexaFlashError(kind, text.toStdString());
}

// A reply must carry the code its request calls for; `what` opens the failure text.
void require_code(const char *what, std::uint32_t expected, std::uint32_t got)
{
    if (got != expected)
        fail(FailureKind::bad_answer,
            QString::asprintf("%s: 期望 0x%08x, 实收 0x%08x", what, expected, got));
}

// A data reply must echo the address of its request.
void require_addr(const char *what, std::uint32_t expected, std::uint32_t got)
{
    if (got != expected)
        fail(FailureKind::bad_answer,
            QString::asprintf("%s: 期望 0x%x, 实收 0x%x", what, expected, got));
}

// A read that returned fewer bytes than it asked for (the device sent short replies) is not
// used at all: every byte after the first short reply sits at the wrong offset.
void require_complete(const Bytes &got, std::size_t asked)
{
    if (got.size() < asked)
        fail(FailureKind::bad_answer,
            QString::asprintf("数据不完整: 期望 %zu 字节, 实收 %zu 字节", asked, got.size()));
}

// Rejects a range that would run past the top of the 32-bit address space.
void require_address_range(std::uint32_t addr, std::size_t total)
{
    if (total > static_cast<std::size_t>(MAX_ADDRESS - addr) + 1)
        throw std::invalid_argument(
            QString::asprintf("address range 0x%x + %zu exceeds 32 bits", addr, total)
                .toStdString());
}

QString hex_upper(std::span<const std::uint8_t> bytes)
{
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    QString text;
    text.reserve(static_cast<qsizetype>(bytes.size() * 2));
    for (std::uint8_t b : bytes) {
        text += QLatin1Char(DIGITS[b >> 4]);
        text += QLatin1Char(DIGITS[b & 0x0F]);
    }
    return text;
}

} // namespace

VexaDevice::VexaDevice(int timeout_ms, std::mutex *hid_lock)
    : _timeout_ms(timeout_ms)
    , _hid_lock(hid_lock)
    , _block1_data(BLOCK1_SIZE, 0)
{
    if (timeout_ms <= 0)
        throw std::invalid_argument("timeout_ms must be positive");
}

VexaDevice::~VexaDevice()
{
    close();
}

void VexaDevice::close()
{
    hid_device *dev = _dev;
    _dev = nullptr;
    if (dev != nullptr)
        hid_close(dev);
}

int VexaDevice::get_pc_enum_type() const
{
    return _block1_data.size() > B1_PC_ENUM_OFF ? _block1_data[B1_PC_ENUM_OFF] : 0;
}

bool VexaDevice::_open_path(const std::string &path)
{
    _open_error.clear();
    _open_denied = false;
    if (path.empty()) {
        qCWarning(lcDevice, "open_path 失败: %s", "device record without a path");
        _open_error = "device record without a path";
        return false;
    }
    HidHandle handle;
    int error_number = 0;
    {
        const std::lock_guard discovery(hid_discovery_lock());
        errno = 0;
        handle.reset(hid_open_path(path.c_str()));
        error_number = errno;
        if (!handle)
            _open_error = hid_text_or(hid_error(nullptr), "open failed");
    }
    if (!handle) {
        _open_denied = access_refused(error_number, _open_error);
        qCWarning(lcDevice, "open_path 失败: %s", _open_error.c_str());
        return false;
    }
    if (hid_set_nonblocking(handle.get(), 0) != 0) {
        qCWarning(lcDevice, "open_path 失败: %s",
            hid_text_or(hid_error(handle.get()), "set_nonblocking failed").c_str());
        return false;
    }
    _dev = handle.release();
    qCDebug(lcDevice, "已打开 HID VID=%04x PID=%04x path=%s", unsigned(VID), unsigned(PID),
        path.c_str());
    return true;
}

bool VexaDevice::try_connect()
{
    close(); // never leak a handle from an earlier attempt
    for (const DeviceRecord &record : enumerate_vexa())
        if (_open_path(record.path))
            break;
    if (_dev == nullptr)
        return false;
    return _read_device_info();
}

bool VexaDevice::try_connect_path(const std::string &path)
{
    close();
    // Only a path that enumeration returned may be opened (hidapi trusts it to be a hidraw
    // node).
    const std::vector<DeviceRecord> records = enumerate_vexa();
    const auto listed = std::find_if(records.begin(), records.end(),
        [&](const DeviceRecord &record) { return record.path == path; });
    return listed != records.end() && try_connect_record(*listed);
}

bool VexaDevice::try_connect_record(const DeviceRecord &record)
{
    close();
    if (!_open_path(record.path))
        return false;
    return _read_device_info();
}

bool VexaDevice::_read_device_info()
{
    // Is the device running?
    try {
        _raw_write(CMD_GET_SYS_RUN_STATUS, 0, 0);
        ReplyFrame reply;
        _raw_read_into(reply);
        if (reply.code != CMD_GET_SYS_RUN_STATUS) {
            qCWarning(lcDevice, "GET_SYS_RUN_STATUS 响应码异常: %08x", reply.code);
            return false;
        }
        qCDebug(lcDevice, "DeviceStatus: %d", reply.size > 0 ? int(reply.bytes[0]) : -1);
    } catch (const VexaFlashError &e) {
        qCCritical(lcDevice, "GET_SYS_RUN_STATUS 失败: %s", e.what());
        return false;
    }

    // Serial number; a device without a valid factory record still connects.
    try {
        const Bytes config = _read_flash(FLASH_FACTORY_CONFIG_AREA_ADDR, FACTORY_CONFIG_SIZE);
        require_complete(config, FACTORY_CONFIG_SIZE);
        if (config[0] == CONFIG_HEADER) {
            _serial_str = hex_upper(std::span(config).subspan(FC_SERIAL_OFF, FC_SERIAL_SIZE));
            qCDebug(lcDevice, "序列号: %s", qUtf8Printable(_serial_str));
        } else {
            qCWarning(lcDevice, "Factory Config 头部无效: 0x%02x", unsigned(config[0]));
            _serial_str.clear();
        }
    } catch (const VexaFlashError &e) {
        qCWarning(lcDevice, "读取工厂配置区失败（不致命）: %s", e.what());
        _serial_str.clear();
    }

    // Block 1: firmware description and settings. A short read keeps what was cached before.
    try {
        Bytes block1 = _read_flash(FLASH_BLOCK1_ADDR, BLOCK1_SIZE);
        require_complete(block1, BLOCK1_SIZE);
        _block1_data = std::move(block1);
        _block1_complete = vexa::block1_complete(_block1_data);
        const std::uint16_t tail = get_le16(_block1_data, B1_FW_TAIL_OFF);
        const QString claimed = QString::asprintf("%u.%u.%u", unsigned(_block1_data[B1_FW_VER_OFF]),
            unsigned(_block1_data[B1_FW_VER_OFF + 1]), unsigned(_block1_data[B1_FW_VER_OFF + 2]));
        if (_block1_complete) {
            _version_str = claimed;
            qCDebug(lcDevice, "固件版本: %s", qUtf8Printable(_version_str));
        } else if (tail == FIRMWARE_VERIFY_VALUE) {
            // firmware_info was written but the rest of Block 1 was not: the write was cut off.
            qCWarning(lcDevice,
                "Block 1 不完整（header 0x%02x, tail 0x%02x）: 版本 %s 不可信，需要修复",
                unsigned(_block1_data[B1_HEADER_OFF]), unsigned(_block1_data[B1_TAIL_OFF]),
                qUtf8Printable(claimed));
            _version_str.clear();
        } else {
            qCWarning(
                lcDevice, "firmware_info.tail 无效: 0x%04x（设备可能无固件）", unsigned(tail));
            _version_str.clear();
        }
    } catch (const VexaFlashError &e) {
        qCCritical(lcDevice, "读取 Block 1 失败: %s", e.what());
        return false;
    }

    // The large read can leave replies queued; drop them before the next request.
    _flush_buffer();
    return true;
}

void VexaDevice::_raw_write(std::uint32_t code, std::uint32_t addr, std::uint32_t length,
    std::span<const std::uint8_t> data)
{
    if (_dev == nullptr)
        throw VexaFlashError(FailureKind::not_connected, device_text::NOT_CONNECTED);
    const Packet packet = _pack_cmd(code, addr, length, data);
    const int ret = hid_write(_dev, packet.data(), packet.size());
    if (ret < 0)
        fail(FailureKind::connection_lost,
            QString::asprintf("HID write 失败 code=0x%x ret=%d", code, ret));
    qCDebug(lcDevice, ">> code=%08x addr=%08x len=%u", code, addr, length);
}

void VexaDevice::_raw_read_into(ReplyFrame &out, int timeout_ms)
{
    if (_dev == nullptr)
        throw VexaFlashError(FailureKind::not_connected, device_text::NOT_CONNECTED);
    std::array<std::uint8_t, REPORT_SIZE> report;
    const int ret = hid_read_timeout(
        _dev, report.data(), report.size(), timeout_ms > 0 ? timeout_ms : _timeout_ms);
    if (ret < 0)
        throw HidError(hid_text_or(read_error_text(_dev), "hid_read_timeout failed"));
    if (ret == 0)
        throw VexaFlashError(FailureKind::no_answer, "HID read 超时");
    _unpack_resp_into(std::span(report).first(static_cast<std::size_t>(ret)), out);
    qCDebug(lcDevice, "<< code=%08x addr=%08x len=%u", out.code, out.addr, out.length);
}

Reply VexaDevice::_raw_read(int timeout_ms)
{
    ReplyFrame frame;
    _raw_read_into(frame, timeout_ms);
    return to_reply(frame);
}

void VexaDevice::_flush_buffer()
{
    if (_dev == nullptr)
        return;
    std::array<std::uint8_t, REPORT_SIZE> report;
    int discarded = 0;
    while (discarded < FLUSH_MAX_READS) {
        // A failed read ends the flush; it is not an error of the caller.
        if (hid_read_timeout(_dev, report.data(), report.size(), FLUSH_TIMEOUT_MS) <= 0)
            break;
        ++discarded;
    }
    if (discarded > 0)
        qCDebug(lcDevice, "_flush_buffer: 清理了 %d 个残留包", discarded);
}

std::span<const std::uint8_t> FlashRecord::piece(
    std::size_t offset, std::size_t n, std::span<std::uint8_t> scratch) const
{
    if (offset + n <= body.size())
        return body.subspan(offset, n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t at = offset + i;
        scratch[i] = at < body.size() ? body[at] : tail[at - body.size()];
    }
    return scratch.first(n);
}

namespace {

// Reads `total` bytes at `addr` one exchange at a time and hands each piece to `each` with its
// offset; `each` returns false to stop early.
template<typename Each>
void read_pieces(VexaDevice &dev, std::uint32_t addr, std::size_t total, Each each)
{
    require_address_range(addr, total);
    ReplyFrame reply;
    for (std::size_t offset = 0; offset < total;) {
        const std::size_t chunk = std::min(DATA_SIZE, total - offset);
        const std::uint32_t chunk_addr = addr + static_cast<std::uint32_t>(offset);
        dev._raw_write(CMD_READ_FLASH, chunk_addr, static_cast<std::uint32_t>(chunk));
        dev._raw_read_into(reply);
        require_code("READ_FLASH 响应码异常", CMD_DATA, reply.code);
        require_addr("READ_FLASH 地址异常", chunk_addr, reply.addr);
        if (!each(offset, reply.data().first(std::min(chunk, reply.size))))
            return;
        offset += chunk;
    }
}

} // namespace

Bytes VexaDevice::_read_flash(std::uint32_t addr, std::size_t total)
{
    Bytes result;
    result.reserve(total);
    read_pieces(*this, addr, total, [&](std::size_t, std::span<const std::uint8_t> data) {
        result.insert(result.end(), data.begin(), data.end());
        return true;
    });
    return result;
}

bool VexaDevice::_flash_holds(std::uint32_t addr, const FlashRecord &record)
{
    std::array<std::uint8_t, DATA_SIZE> scratch {};
    bool same = true;
    read_pieces(
        *this, addr, record.size(), [&](std::size_t offset, std::span<const std::uint8_t> data) {
            const auto expected
                = record.piece(offset, std::min(DATA_SIZE, record.size() - offset), scratch);
            same = data.size() == expected.size()
                && std::equal(data.begin(), data.end(), expected.begin());
            return same;
        });
    return same;
}

void VexaDevice::_write_flash(std::uint32_t addr, const FlashRecord &data, double progress_start,
    double progress_end, const ProgressCb &progress_cb)
{
    const std::size_t total = data.size();
    require_address_range(addr, total);
    ReplyFrame reply;
    std::array<std::uint8_t, DATA_SIZE> scratch {};
    std::size_t written = 0;
    while (written < total) {
        const std::size_t chunk = std::min(DATA_SIZE, total - written);
        const std::uint32_t chunk_addr = addr + static_cast<std::uint32_t>(written);
        const auto bytes = data.piece(written, chunk, scratch);
        _raw_write(CMD_WRITE_FLASH, chunk_addr, static_cast<std::uint32_t>(chunk), bytes);
        _raw_read_into(reply);
        require_code("WRITE_FLASH ACK 码异常", CMD_DATA, reply.code);
        require_addr("WRITE_FLASH ACK 地址异常", chunk_addr, reply.addr);
        if (reply.size < chunk || std::memcmp(reply.bytes.data(), bytes.data(), chunk) != 0)
            fail(FailureKind::write_unconfirmed,
                QString::asprintf("WRITE_FLASH 数据校验失败 @0x%x", chunk_addr));
        written += chunk;
        if (progress_cb) {
            // The last report is exactly the end of the range, free of rounding.
            const double fraction = static_cast<double>(written) / static_cast<double>(total);
            progress_cb(written == total
                    ? progress_end
                    : progress_start + fraction * (progress_end - progress_start));
        }
    }
}

void VexaDevice::_erase_flash(const std::vector<int> &sectors)
{
    if (sectors.empty())
        return;
    if (sectors.size() > DATA_SIZE)
        throw std::invalid_argument(
            QString::asprintf("at most %zu sectors per erase, got %zu", DATA_SIZE, sectors.size())
                .toStdString());
    std::array<std::uint8_t, DATA_SIZE> numbers {};
    for (std::size_t i = 0; i < sectors.size(); ++i) {
        if (sectors[i] < 0 || sectors[i] > 0xFF)
            throw std::invalid_argument(
                QString::asprintf("sector number %d does not fit in one byte", sectors[i])
                    .toStdString());
        numbers[i] = static_cast<std::uint8_t>(sectors[i]);
    }
    _flash_changed = true; // from this request on the device may differ from what was read
    _raw_write(CMD_ERASE_FLASH, 0, static_cast<std::uint32_t>(sectors.size()),
        std::span(numbers).first(sectors.size()));
    ReplyFrame reply;
    _raw_read_into(reply, ERASE_TIMEOUT_MS);
    require_code("ERASE_FLASH 响应码异常", CMD_FINISH, reply.code);
    qCDebug(lcDevice, "擦除扇区完成: %s", qUtf8Printable(device_text::sector_list(sectors)));
}

std::vector<long long> VexaDevice::_ver_tuple(const QString &ver_str)
{
    return ver_tuple(ver_str);
}

bool VexaDevice::_ver_ge(const QString &ver_str, const QString &threshold)
{
    return ver_ge(ver_str, threshold);
}

} // namespace vexa
