// The three device operations of a connection: the firmware upgrade, the user-data reset and the
// boot-mode write. Each one checks its arguments and the connection before any device traffic,
// builds the records it writes without touching the device, and updates the cached Block 1 (and
// version) only once everything was written and, where it reads back, verified. Nothing is
// retried or rolled back: the first failing exchange ends the operation.
//
// Block 1 holds the user's settings as well as the firmware description, and every operation
// erases it. So before any device traffic each operation saves the complete Block 1 it read as
// a backup (and stops if it cannot), and an upgrade of a device whose Block 1 was left
// incomplete by an interrupted write rebuilds it from the newest backup. The data reset and
// the boot-mode write refuse an incomplete Block 1: they would write its erased settings back
// as if they were the user's.

#include "core/device/block1_backup.h"
#include "core/device/device_text.h"
#include "core/local/logging.h"
#include "core/progress_plan.h"
#include "core/device/vexa_device.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>

namespace vexa {
namespace {

constexpr char BLOCK1_INCOMPLETE[] = "Block 1 不完整（上次写入被中断），请先升级固件以修复设备";

// The fixed progress points of the upgrade and the reset (progress_plan.h).
using namespace progress;

constexpr std::size_t FIRMWARE_TAIL_SIZE = 2;
constexpr std::size_t VERSION_PARTS = 3;
constexpr long long VERSION_PART_MAX = 0xFF;
constexpr int BOOT_MODE_COUNT = static_cast<int>(PC_ENUM_DEV_LABELS.size());
// Bytes of the Block 2 blank block that hold 0xFF.
constexpr std::size_t BLOCK2_BLANK_FF_FIRST = 3;
constexpr std::size_t BLOCK2_BLANK_FF_LAST = 8;

// Every report of an operation goes through here: clamped to 0.0..1.0 and handed to the
// callback when there is one.
class Progress
{
public:
    explicit Progress(const ProgressCb &cb)
        : _cb(cb)
    { }
    void report(double value) const
    {
        if (_cb)
            _cb(std::clamp(value, 0.0, 1.0));
    }
    // The callback for a write's per-chunk reports: none without a callback, so the write
    // reports nothing either.
    ProgressCb forward() const
    {
        if (!_cb)
            return {};
        return [this](double value) { report(value); };
    }

private:
    const ProgressCb &_cb;
};

// The cached Block 1 as the base of a new one. A cached copy of any other length cannot be
// carried over byte for byte, so it is refused rather than written back padded or cut.
Bytes cached_block1_copy(const Bytes &cached)
{
    if (cached.size() != BLOCK1_SIZE)
        throw VexaFlashError(FailureKind::bad_answer,
            "缓存的 Block 1 长度异常: " + std::to_string(cached.size()) + " 字节（应为 "
                + std::to_string(BLOCK1_SIZE) + " 字节）");
    return cached;
}

void set_block1_markers(Bytes &b1)
{
    b1[B1_HEADER_OFF] = CONFIG_HEADER;
    b1[B1_TAIL_OFF] = CONFIG_TAIL;
}

// Sectors 6 onwards, one per started 128 KiB of image and tail plus one (an exact multiple
// therefore erases one sector more than it fills), never beyond sector 11.
std::vector<int> firmware_sectors(std::size_t payload_size)
{
    const std::size_t count = payload_size / BLOCK6_SIZE + 1;
    std::vector<int> sectors;
    for (std::size_t i = 0; i < count; ++i) {
        const int sector = BLOCK6_FIRST_SECTOR + static_cast<int>(i);
        if (sector > LAST_FLASH_SECTOR)
            break;
        sectors.push_back(sector);
    }
    return sectors;
}

// The two bytes that follow the image in Block 6.
std::array<std::uint8_t, FIRMWARE_TAIL_SIZE> firmware_tail()
{
    std::array<std::uint8_t, FIRMWARE_TAIL_SIZE> tail {};
    put_le16(tail, 0, FIRMWARE_VERIFY_VALUE);
    return tail;
}

Bytes upgraded_block1(
    const Bytes &cached, const std::vector<long long> &version, std::size_t image_size)
{
    Bytes b1 = cached_block1_copy(cached);
    set_block1_markers(b1);
    for (std::size_t i = 0; i < VERSION_PARTS; ++i)
        b1[B1_FW_VER_OFF + i] = static_cast<std::uint8_t>(version[i]);
    put_le32(b1, B1_FW_ADDR_OFF, FLASH_BLOCK6_ADDR);
    put_le32(b1, B1_FW_SIZE_OFF, static_cast<std::uint32_t>(image_size));
    put_le16(b1, B1_FW_TAIL_OFF, FIRMWARE_VERIFY_VALUE);
    return b1;
}

Bytes reset_block1(const Bytes &cached)
{
    const Bytes base = cached_block1_copy(cached);
    Bytes b1(BLOCK1_SIZE, 0);
    set_block1_markers(b1);
    std::copy_n(base.begin() + B1_FW_INFO_OFF, B1_FW_INFO_SIZE, b1.begin() + B1_FW_INFO_OFF);
    _set_key(b1, GLOBAL_KEY_CONFIG_MODE, KEY_F12);
    _set_key(b1, GLOBAL_KEY_HIP_SEN_INCLEASE, KEY_UP);
    _set_key(b1, GLOBAL_KEY_HIP_SEN_DECLEASE, KEY_DOWN);
    _set_key(b1, GLOBAL_KEY_ADS_SEN_INCLEASE, KEY_RIGHT);
    _set_key(b1, GLOBAL_KEY_ADS_SEN_DECLEASE, KEY_LEFT);
    b1[B1_DEAD_ZONE_OFF] = DEFAULT_DEAD_ZONE;
    b1[B1_ACC_SUPPORT_OFF] = 0;
    b1[B1_BD_HEADER_OFF] = CONFIG_HEADER;
    b1[B1_BD_VER_OFF] = BT_MAIN_VER;
    b1[B1_BD_VER_OFF + 1] = BT_SUB_VER;
    b1[B1_BD_VER_OFF + 2] = BT_STAGE_VER;
    b1[B1_BD_NUM_OFF] = 0;
    b1[B1_BD_TAIL_OFF] = CONFIG_TAIL;
    return b1;
}

Bytes blank_block(bool with_ff_marks)
{
    Bytes block(BLANK_BLOCK_SIZE, 0);
    put_le16(block, 0, static_cast<std::uint16_t>(BLANK_BLOCK_SIZE));
    if (with_ff_marks)
        std::fill(
            block.begin() + BLOCK2_BLANK_FF_FIRST, block.begin() + BLOCK2_BLANK_FF_LAST + 1, 0xFF);
    put_le16(block, BLOCK_HEADER_SIZE, V2_CONFIG_VERIFY_VALUE);
    return block;
}

// The version text major.minor.patch from the first three numbers; fewer is an argument error.
QString version_text(const std::vector<long long> &version)
{
    if (version.size() < VERSION_PARTS)
        throw std::invalid_argument(
            "version 需要三个数字（主.次.修订），实收 " + std::to_string(version.size()) + " 个");
    return QString::number(version[0]) + QLatin1Char('.') + QString::number(version[1])
        + QLatin1Char('.') + QString::number(version[2]);
}

void check_version_bytes(const std::vector<long long> &version)
{
    for (std::size_t i = 0; i < VERSION_PARTS; ++i)
        if (version[i] < 0 || version[i] > VERSION_PART_MAX)
            throw std::invalid_argument(
                "version 分量超出范围: " + std::to_string(version[i]) + "（需 0-255）");
}

void check_image_size(std::size_t n)
{
    if (n > MAX_FIRMWARE_SIZE)
        throw VexaFlashError(FailureKind::image_too_large,
            "固件过大: " + std::to_string(n) + " 字节 > " + std::to_string(MAX_FIRMWARE_SIZE)
                + " 字节");
}

// The settings are about to be erased: keep a copy of the complete Block 1 first. An incomplete
// one holds no settings worth keeping (and must not become the newest backup).
void back_up_block1(const VexaDevice &dev)
{
    if (!dev.block1_complete())
        return;
    const QString path = block1_backup::save(dev.serial(), dev.version(), dev._block1_data);
    qCInfo(lcDevice, "Block 1 已备份: %s", qUtf8Printable(path));
}

void require_complete_block1(const VexaDevice &dev)
{
    if (!dev.block1_complete())
        throw VexaFlashError(FailureKind::needs_repair, BLOCK1_INCOMPLETE);
}

struct Block1Base
{
    Bytes data;
    Block1Source source;
};

// What an upgrade builds the new Block 1 on. A complete Block 1 is the device's own; an
// incomplete one is repaired from the newest backup of the device (the settings come back),
// or from the settings a data reset writes when there is none (or no serial to find it by).
Block1Base upgrade_base(const VexaDevice &dev)
{
    if (dev.block1_complete())
        return { cached_block1_copy(dev._block1_data), Block1Source::device };
    if (!dev.serial().isEmpty()) {
        if (auto backup = block1_backup::newest(dev.serial())) {
            qCInfo(lcDevice, "修复 Block 1: 使用备份 %s", qUtf8Printable(backup->path));
            return { std::move(backup->data), Block1Source::backup };
        }
    }
    qCWarning(lcDevice, "修复 Block 1: 没有设备 %s 的备份，使用默认设置",
        qUtf8Printable(dev.serial().isEmpty() ? QStringLiteral("(无序列号)") : dev.serial()));
    return { reset_block1(Bytes(BLOCK1_SIZE, 0)), Block1Source::defaults };
}

// Writes one record into erased flash between two progress points, then reports the second.
void write_record(VexaDevice &dev, std::uint32_t addr, const FlashRecord &record, double from,
    double to, const Progress &progress)
{
    dev._write_flash(addr, record, from, to, progress.forward());
    progress.report(to);
}

// Reads a written record back; any difference fails with `mismatch`.
void verify_record(VexaDevice &dev, const char *block, std::uint32_t addr,
    const FlashRecord &record, const char *mismatch)
{
    qCDebug(lcDevice, "读回 %s 校验...", block);
    if (!dev._flash_holds(addr, record))
        throw VexaFlashError(FailureKind::write_unconfirmed, mismatch);
}

} // namespace

Block1Source VexaDevice::flash_firmware(std::span<const std::uint8_t> bin_data,
    const std::vector<long long> &version, const ProgressCb &progress_cb)
{
    const QString ver = version_text(version);
    if (!_ver_ge(ver, QString::fromLatin1(V2_FIRMWARE_VER)))
        throw VexaFlashError(FailureKind::version_too_old,
            "目标固件版本 " + ver.toStdString() + " < " + V2_FIRMWARE_VER
                + "，本工具仅支持 v2 布局");
    if (!is_open())
        throw VexaFlashError(FailureKind::not_connected, device_text::NOT_CONNECTED_CONNECT_FIRST);

    check_version_bytes(version);
    check_image_size(bin_data.size());
    const auto tail = firmware_tail();
    const FlashRecord payload(bin_data, tail); // the image is written from where it is
    const Block1Base base = upgrade_base(*this);
    const Bytes new_block1 = upgraded_block1(base.data, version, bin_data.size());
    const std::vector<int> sectors = firmware_sectors(payload.size());
    const Progress progress(progress_cb);
    back_up_block1(*this);

    qCInfo(lcDevice, "擦除扇区: %s（固件大小: %d bytes）",
        qUtf8Printable(device_text::sector_list(sectors)), static_cast<int>(payload.size()));
    progress.report(FW_START);
    _erase_flash(sectors);
    progress.report(FW_ERASED);

    write_record(*this, FLASH_BLOCK6_ADDR, payload, FW_ERASED, FW_PAYLOAD_WRITTEN, progress);
    verify_record(
        *this, "Block 6", FLASH_BLOCK6_ADDR, payload, "Block 6 校验失败：读回数据与写入数据不一致");
    progress.report(FW_PAYLOAD_VERIFIED);

    qCDebug(lcDevice, "写回 Block 1...");
    _erase_flash({ BLOCK1_SECTOR });
    write_record(
        *this, FLASH_BLOCK1_ADDR, new_block1, FW_PAYLOAD_VERIFIED, FW_BLOCK1_WRITTEN, progress);
    verify_record(*this, "Block 1", FLASH_BLOCK1_ADDR, new_block1,
        "Block 1 校验失败：读回数据与写入数据不一致");

    _block1_data = new_block1;
    _block1_complete = true;
    _version_str = ver;
    progress.report(DONE);
    qCInfo(lcDevice, "固件升级完成: v%s", qUtf8Printable(ver));
    return base.source;
}

void VexaDevice::delete_data(const ProgressCb &progress_cb)
{
    if (!is_open())
        throw VexaFlashError(FailureKind::not_connected, device_text::NOT_CONNECTED_CONNECT_FIRST);
    require_complete_block1(*this);
    const Progress progress(progress_cb);
    progress.report(RESET_START);

    const Bytes new_block1 = reset_block1(_block1_data);
    const Bytes blank2 = blank_block(true);
    const Bytes blank = blank_block(false);
    back_up_block1(*this);

    qCDebug(lcDevice, "擦除扇区 1, 2, 4, 5...");
    _erase_flash({ BLOCK1_SECTOR, BLOCK2_SECTOR, BLOCK4_SECTOR, BLOCK5_SECTOR });
    progress.report(RESET_ERASED);

    write_record(
        *this, FLASH_BLOCK1_ADDR, new_block1, RESET_ERASED, RESET_BLOCK1_WRITTEN, progress);
    write_record(
        *this, FLASH_BLOCK2_ADDR, blank2, RESET_BLOCK1_WRITTEN, RESET_BLOCK2_WRITTEN, progress);
    write_record(
        *this, FLASH_BLOCK4_ADDR, blank, RESET_BLOCK2_WRITTEN, RESET_BLOCK4_WRITTEN, progress);
    write_record(
        *this, FLASH_BLOCK5_ADDR, blank, RESET_BLOCK4_WRITTEN, RESET_BLOCK5_WRITTEN, progress);

    // Blocks 2, 4 and 5 rely on the per-chunk echo; Block 1 is read back.
    verify_record(*this, "Block 1", FLASH_BLOCK1_ADDR, new_block1, "delete_data: Block 1 校验失败");

    _block1_data = new_block1;
    _block1_complete = true;
    progress.report(DONE);
    qCInfo(lcDevice, "删除数据完成");
}

void VexaDevice::set_pc_enum_type(int mode, std::mutex *hid_lock)
{
    if (!is_open())
        throw VexaFlashError(FailureKind::not_connected, device_text::NOT_CONNECTED);
    if (mode < 0 || mode >= BOOT_MODE_COUNT)
        throw std::invalid_argument("mode 超出范围: " + std::to_string(mode) + "（需 0-"
            + std::to_string(BOOT_MODE_COUNT - 1) + "）");
    require_complete_block1(*this);

    // The lock is not re-entrant: a caller that already holds it hands in none.
    std::mutex *lock = hid_lock ? hid_lock : _hid_lock;
    std::unique_lock<std::mutex> guard;
    if (lock)
        guard = std::unique_lock<std::mutex>(*lock);

    Bytes new_block1 = cached_block1_copy(_block1_data);
    new_block1[B1_PC_ENUM_OFF] = static_cast<std::uint8_t>(mode);
    set_block1_markers(new_block1);
    back_up_block1(*this);

    // No read-back: the echo of each chunk is the only verification of a boot-mode write.
    _erase_flash({ BLOCK1_SECTOR });
    _write_flash(FLASH_BLOCK1_ADDR, new_block1);

    _block1_data = std::move(new_block1);
    _block1_complete = true;
    const std::string label(PC_ENUM_DEV_LABELS[static_cast<std::size_t>(mode)]);
    qCInfo(lcDevice, "pc_enum_dev_type 已更新为 %d (%s)", mode, label.c_str());
}

} // namespace vexa
