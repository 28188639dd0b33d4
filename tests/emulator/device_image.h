#pragma once
// What a freshly attached device holds: the factory record, Block 1, the user-data blocks and
// the installed image, built from a DeviceSetup. Deterministic: the same setup gives the same
// bytes, so tests can compare against a second build.

#include "emulator/emulator.h"
#include "emulator/flash.h"

namespace vexa::emu {

inline constexpr std::uint32_t FACTORY_RECORD_ADDR = 0x08003FC0;
inline constexpr std::size_t FACTORY_RECORD_SIZE = 64;
inline constexpr std::uint32_t BLOCK1_ADDR = 0x08004000;
inline constexpr std::size_t BLOCK1_BYTES = 16384;
inline constexpr std::uint32_t IMAGE_ADDR = 0x08040000;
inline constexpr std::size_t IMAGE_AREA_SIZE = 6 * SECTOR_128K;
inline constexpr std::size_t SERIAL_SIZE = 12;
inline constexpr std::uint8_t RECORD_HEADER = 0x55;
inline constexpr std::uint8_t RECORD_TAIL = 0xAA;

// Throws std::invalid_argument for a serial that is neither empty nor 12 bytes, a version
// that is not major.minor.patch with parts 0 to 255, a boot mode outside 0 to 255, or an
// image that does not fit into sectors 6 to 11 with its tail.
void write_setup(Flash &flash, const DeviceSetup &setup);

// Deterministic filler bytes; the seed keeps areas distinct.
Bytes filler(std::size_t n, std::uint32_t seed);

} // namespace vexa::emu
