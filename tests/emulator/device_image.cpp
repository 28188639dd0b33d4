/*
 * Turns a DeviceSetup into the flash contents of an emulated device: a factory record, block 1,
 * optional filler in the user sectors, and a firmware image. The setup is checked while block 1 is
 * built, before anything is loaded into flash, so a bad setup throws and leaves the flash
 * untouched. Areas without a meaning of their own can be filled with repeatable pseudo-random
 * bytes, over which the known fields are then written.
 */
#include "emulator/device_image.h"

#include "emulator/byte_order.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <stdexcept>
#include <string_view>

namespace vexa::emu {

namespace {

// Block 1 layout as the device firmware keeps it.
constexpr std::size_t FW_VER_OFF = 1;
constexpr std::size_t FW_ADDR_OFF = 4;
constexpr std::size_t FW_SIZE_OFF = 8;
constexpr std::size_t FW_RESERVE_OFF = 12;
constexpr std::size_t FW_TAIL_OFF = 64;
constexpr std::size_t PC_ENUM_OFF = 130;
constexpr std::size_t BD_HEADER_OFF = 16157;
constexpr std::size_t BD_TAIL_OFF = 16382;
constexpr std::size_t TAIL_OFF = 16383;
constexpr std::uint8_t VERIFY_LO = 0x55; // 0xAA55 stored little-endian
constexpr std::uint8_t VERIFY_HI = 0xAA;
constexpr int USER_SECTORS[] = { 2, 3, 4, 5 };

// The range is half-open, [from, to), and must lie inside buf.
void fill_range(Bytes &buf, std::size_t from, std::size_t to, std::uint32_t seed)
{
    const Bytes bytes = filler(to - from, seed);
    std::copy(bytes.begin(), bytes.end(), buf.begin() + static_cast<std::ptrdiff_t>(from));
}

// "5.6.0" (or "v5.6.0") to three bytes.
std::array<std::uint8_t, 3> parse_version(const std::string &text)
{
    std::string_view rest(text);
    if (!rest.empty() && rest.front() == 'v')
        rest.remove_prefix(1);
    std::array<std::uint8_t, 3> parts {};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
        const bool last = i + 1 == parts.size();
        const std::size_t used = static_cast<std::size_t>(end - rest.data());
        if (ec != std::errc {} || used == 0 || value > 0xFF
            || (last ? used != rest.size() : used >= rest.size() || rest[used] != '.'))
            throw std::invalid_argument(
                "emulator: firmware version \"" + text + "\" is not major.minor.patch of bytes");
        parts[i] = static_cast<std::uint8_t>(value);
        rest.remove_prefix(last ? used : used + 1);
    }
    return parts;
}

void check(const DeviceSetup &setup)
{
    if (!setup.serial.empty() && setup.serial.size() != SERIAL_SIZE)
        throw std::invalid_argument(
            "emulator: a serial has 12 bytes, got " + std::to_string(setup.serial.size()));
    if (setup.boot_mode < 0 || setup.boot_mode > 0xFF)
        throw std::invalid_argument(
            "emulator: boot mode " + std::to_string(setup.boot_mode) + " does not fit a byte");
    // The two extra bytes are the verify marker that write_setup appends to the image.
    if (setup.image.size() + 2 > IMAGE_AREA_SIZE)
        throw std::invalid_argument("emulator: image of " + std::to_string(setup.image.size())
            + " bytes does not fit sectors 6 to 11");
}

Bytes factory_record(const DeviceSetup &setup)
{
    Bytes rec = setup.fill_user_data ? filler(FACTORY_RECORD_SIZE, FACTORY_RECORD_ADDR)
                                     : Bytes(FACTORY_RECORD_SIZE, ERASED);
    // Without a serial the header is erased as well, even over filler, so the record reads as
    // never written.
    if (setup.serial.empty()) {
        rec[0] = ERASED;
        std::fill(rec.begin() + 1, rec.begin() + 1 + SERIAL_SIZE, ERASED);
    } else {
        rec[0] = RECORD_HEADER;
        std::copy(setup.serial.begin(), setup.serial.end(), rec.begin() + 1);
    }
    return rec;
}

} // namespace

// The same seed gives the same bytes on every run. Callers pass a flash address as seed, so areas
// at different addresses start from different states.
Bytes filler(std::size_t n, std::uint32_t seed)
{
    // xorshift32; a zero state would stay zero.
    std::uint32_t x = seed * 2654435761u + 0x9E3779B9u;
    if (x == 0)
        x = 1;
    Bytes out(n);
    for (auto &b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return out;
}

Bytes make_block1(const DeviceSetup &setup)
{
    check(setup);
    Bytes b1(BLOCK1_BYTES, 0x00);
    // Filler goes in first, because the fields written below must replace it; in the other order
    // it would wipe them out.
    if (setup.fill_user_data)
        fill_range(b1, 0, BLOCK1_BYTES, BLOCK1_ADDR);
    b1[0] = RECORD_HEADER;

    if (setup.firmware_version) {
        const auto ver = parse_version(*setup.firmware_version);
        std::copy(ver.begin(), ver.end(), b1.begin() + FW_VER_OFF);
        // Stored with the lowest byte first: an image of 0x1234 bytes puts 34 12 00 00 at offsets
        // 8 to 11.
        put_le32(b1, FW_ADDR_OFF, IMAGE_ADDR);
        put_le32(b1, FW_SIZE_OFF, static_cast<std::uint32_t>(setup.image.size()));
        b1[FW_TAIL_OFF] = VERIFY_LO;
        b1[FW_TAIL_OFF + 1] = VERIFY_HI;
    } else {
        // Never written: the firmware description reads as erased flash.
        std::fill(b1.begin() + FW_VER_OFF, b1.begin() + FW_RESERVE_OFF, ERASED);
        b1[FW_TAIL_OFF] = ERASED;
        b1[FW_TAIL_OFF + 1] = ERASED;
    }
    b1[PC_ENUM_OFF] = static_cast<std::uint8_t>(setup.boot_mode);
    b1[BD_HEADER_OFF] = RECORD_HEADER;
    b1[BD_TAIL_OFF] = RECORD_TAIL;
    b1[TAIL_OFF] = RECORD_TAIL;
    return b1;
}

void write_setup(Flash &flash, const DeviceSetup &setup)
{
    // Must stay ahead of the loads, and of factory_record, which copies the serial without
    // checking its length.
    const Bytes b1 = make_block1(setup); // validates the setup first
    flash.load(FACTORY_RECORD_ADDR, factory_record(setup));
    flash.load(BLOCK1_ADDR, b1);
    if (setup.fill_user_data) {
        for (const int s : USER_SECTORS)
            flash.load(sector_start(s), filler(sector_size(s), sector_start(s)));
    }
    // A version with an empty image still writes the two marker bytes at IMAGE_ADDR. An image
    // without a version is written too, while block 1 keeps its description erased.
    if (setup.firmware_version || !setup.image.empty()) {
        Bytes image = setup.image;
        image.push_back(VERIFY_LO);
        image.push_back(VERIFY_HI);
        flash.load(IMAGE_ADDR, image);
    }
}

} // namespace vexa::emu
