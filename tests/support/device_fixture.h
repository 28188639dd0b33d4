#pragma once
// What the device tests share: the device's flash layout and command codes as the tests expect
// them, catching an error as its type and text, deterministic data, whole-flash images and the
// flash that each device operation must leave behind.
//
// The numbers are written out here rather than taken from src/core, so that a wrong constant in
// the code under test cannot hide in the expectations; byte order comes from the emulator.

#include "core/device/hid_protocol.h"
#include "core/device/vexa_device.h"
#include "emulator/byte_order.h"
#include "emulator/emulator.h"
#include "support/test_support.h"

#include <QList>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>

namespace vexa::test {

// ---- the device as the tests know it ----------------------------------------------------------

inline constexpr std::uint32_t FACTORY_ADDR = 0x08003FC0;
inline constexpr std::uint32_t BLOCK1_ADDR = 0x08004000;
inline constexpr std::uint32_t BLOCK2_ADDR = 0x08008000;
inline constexpr std::uint32_t BLOCK4_ADDR = 0x08010000;
inline constexpr std::uint32_t BLOCK5_ADDR = 0x08020000;
inline constexpr std::uint32_t BLOCK6_ADDR = 0x08040000;
inline constexpr std::size_t BLOCK1_BYTES = 16384;
inline constexpr std::size_t BLANK_BYTES = 66; // a blank block written by a data reset
inline constexpr std::size_t CHUNK = 52; // data bytes in one request or reply
inline constexpr std::size_t BLOCK1_CHUNKS = 316;

inline constexpr std::uint32_t CODE_ERASE = 0x55;
inline constexpr std::uint32_t CODE_READ = 0x56;
inline constexpr std::uint32_t CODE_WRITE = 0x57;
inline constexpr std::uint32_t CODE_DATA = 0x58;
inline constexpr std::uint32_t CODE_FINISH = 0x59;
inline constexpr std::uint32_t CODE_STATUS = 0x5D;

// How long the host waits for the reply to an erase.
inline constexpr int ERASE_WAIT_MS = 15000;

// The log category of the device layer.
inline const QString DEVICE_LOG = QStringLiteral("core.device_flash");
// The serial number of a device attached with the default emu::DeviceSetup, as text.
inline const QString DEFAULT_SERIAL = QStringLiteral("0102030405060708090A0B0C");

inline std::uint32_t u32(std::size_t v)
{
    return static_cast<std::uint32_t>(v);
}

// Connects to the attached device and clears its exchange log, so that a test sees only the
// traffic it causes itself.
inline bool connected(VexaDevice &dev, const std::shared_ptr<emu::Device> &device)
{
    if (!dev.try_connect())
        return false;
    device->clear_exchanges();
    return true;
}

// ---- errors -----------------------------------------------------------------------------------

inline const QString NO_ERROR = QStringLiteral("<no error>");

// The text of the error of type E that `action` throws; NO_ERROR when it throws none.
template<class E> QString error_of(const std::function<void()> &action)
{
    try {
        action();
    } catch (const E &e) {
        return QString::fromUtf8(e.what());
    }
    return NO_ERROR;
}

enum Failure { NoFailure, FlashFailure, ArgumentFailure, HidFailure, OtherFailure };

// How an operation ended: the kind of error and its text (none for success).
struct Outcome
{
    int kind = NoFailure;
    QString text;
};

template<class F> Outcome outcome_of(F &&operation)
{
    try {
        operation();
        return {};
    } catch (const VexaFlashError &e) {
        return { FlashFailure, QString::fromUtf8(e.what()) };
    } catch (const HidError &e) {
        return { HidFailure, QString::fromUtf8(e.what()) };
    } catch (const std::invalid_argument &e) {
        return { ArgumentFailure, QString::fromUtf8(e.what()) };
    } catch (const std::exception &e) {
        return { OtherFailure, QString::fromUtf8(e.what()) };
    }
}

// ---- data and whole-flash images --------------------------------------------------------------

// make_image's bytes as the device layer takes them.
inline Bytes pattern(std::size_t n, std::uint32_t seed)
{
    const QByteArray bytes = make_image(static_cast<int>(n), static_cast<int>(seed));
    return Bytes(bytes.begin(), bytes.end());
}

// The whole flash of a device.
inline Bytes snapshot(const emu::Device &device)
{
    return device.read(emu::FLASH_BASE, emu::FLASH_SIZE);
}

inline std::size_t offset_of(std::uint32_t addr)
{
    return addr - emu::FLASH_BASE;
}

// Sets bytes of a flash image.
inline void put(Bytes &flash, std::uint32_t addr, const Bytes &bytes)
{
    std::copy(bytes.begin(), bytes.end(), flash.begin() + offset_of(addr));
}

// Erases one sector of a flash image.
inline void erase(Bytes &flash, int sector)
{
    const auto first = flash.begin() + offset_of(emu::sector_start(sector));
    std::fill(first, first + emu::sector_size(sector), 0xFF);
}

inline Bytes slice(const Bytes &flash, std::uint32_t addr, std::size_t n)
{
    const auto first = flash.begin() + offset_of(addr);
    return Bytes(first, first + n);
}

// The first difference between two flash images and how many bytes differ; empty when equal.
inline QString flash_diff(const Bytes &actual, const Bytes &expected)
{
    if (actual.size() != expected.size())
        return QStringLiteral("flash sizes differ: %1 vs %2")
            .arg(actual.size())
            .arg(expected.size());
    const auto [a, e] = std::mismatch(actual.begin(), actual.end(), expected.begin());
    if (a == actual.end())
        return {};
    std::size_t count = 0;
    for (std::size_t i = 0; i < actual.size(); ++i)
        count += actual[i] != expected[i];
    const auto addr = static_cast<std::uint32_t>(emu::FLASH_BASE + (a - actual.begin()));
    return QString::asprintf("first difference at 0x%08x (sector %d): 0x%02x, expected 0x%02x; "
                             "%zu bytes differ",
        addr, emu::sector_of(addr), *a, *e, count);
}

// ---- what the operations leave ----------------------------------------------------------------

// Block 1 as an upgrade must leave it: the old one with a new firmware_info and the markers.
inline Bytes upgraded_block1(Bytes b1, const QList<int> &ver, std::uint32_t image_size)
{
    b1[0] = 0x55;
    for (int i = 0; i < 3; ++i)
        b1[1 + i] = static_cast<std::uint8_t>(ver[i]);
    const std::uint8_t start[] = { 0x00, 0x00, 0x04, 0x08 };
    std::copy(std::begin(start), std::end(start), b1.begin() + 4);
    emu::put_le32(b1, 8, image_size);
    b1[64] = 0x55;
    b1[65] = 0xAA;
    b1[16383] = 0xAA;
    return b1;
}

// Block 1 as a data reset must leave it.
inline Bytes reset_block1(const Bytes &old)
{
    Bytes b1(BLOCK1_BYTES, 0);
    b1[0] = 0x55;
    std::copy(old.begin() + 1, old.begin() + 66, b1.begin() + 1);
    const std::uint8_t keys[] = { 0x45, 0x12, 0x52, 0x12, 0x51, 0x12, 0x4F, 0x12, 0x50, 0x12 };
    std::copy(std::begin(keys), std::end(keys), b1.begin() + 70);
    b1[126] = 16;
    b1[16157] = 0x55;
    b1[16158] = 1;
    b1[16382] = 0xAA;
    b1[16383] = 0xAA;
    return b1;
}

// Block 1 as a boot-mode write must leave it: only the mode byte and the markers change.
inline Bytes boot_mode_block1(Bytes b1, int mode)
{
    b1[130] = static_cast<std::uint8_t>(mode);
    b1[0] = 0x55;
    b1[16383] = 0xAA;
    return b1;
}

// A blank block of a data reset; Block 2's has bytes 3 to 8 set.
inline Bytes blank_block(bool block2)
{
    Bytes b(BLANK_BYTES, 0);
    b[0] = 0x42;
    if (block2)
        std::fill(b.begin() + 3, b.begin() + 9, 0xFF);
    b[64] = 0xAA;
    b[65] = 0x55;
    return b;
}

// The flash after an upgrade to `ver` with `image` that erased `sectors` for it. Its Block 1 is
// built on the one in `before`, or on `base_block1` when given (a repaired device).
inline Bytes flash_after_upgrade(const Bytes &before, const Bytes &image, const QList<int> &sectors,
    const QList<int> &ver, const Bytes &base_block1 = {})
{
    Bytes flash = before;
    for (int s : sectors)
        erase(flash, s);
    put(flash, BLOCK6_ADDR, image);
    put(flash, BLOCK6_ADDR + u32(image.size()), Bytes { 0x55, 0xAA });
    erase(flash, 1);
    put(flash, BLOCK1_ADDR,
        upgraded_block1(
            base_block1.empty() ? slice(before, BLOCK1_ADDR, BLOCK1_BYTES) : base_block1, ver,
            u32(image.size())));
    return flash;
}

// The flash after a data reset.
inline Bytes flash_after_reset(const Bytes &before)
{
    Bytes flash = before;
    for (int s : { 1, 2, 4, 5 })
        erase(flash, s);
    put(flash, BLOCK1_ADDR, reset_block1(slice(before, BLOCK1_ADDR, BLOCK1_BYTES)));
    put(flash, BLOCK2_ADDR, blank_block(true));
    put(flash, BLOCK4_ADDR, blank_block(false));
    put(flash, BLOCK5_ADDR, blank_block(false));
    return flash;
}

// The flash after a boot-mode write of `mode`.
inline Bytes flash_after_boot_mode(const Bytes &before, int mode)
{
    Bytes flash = before;
    erase(flash, 1);
    put(flash, BLOCK1_ADDR, boot_mode_block1(slice(before, BLOCK1_ADDR, BLOCK1_BYTES), mode));
    return flash;
}

} // namespace vexa::test
