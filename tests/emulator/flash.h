#pragma once
// The STM32F4 flash array of one emulated device: 1 MiB from FLASH_BASE in the chip's twelve
// sectors. Erasing a sector sets it to 0xFF; programming can only clear bits (the stored byte
// becomes old AND new), so data written over an unerased area reads back changed.
// Not thread-safe on its own: the emulator's lock guards every device.

#include "emulator/emulator.h"

#include <span>

namespace vexa::emu {

inline constexpr int SECTOR_COUNT = 12;
inline constexpr std::uint8_t ERASED = 0xFF;
inline constexpr std::size_t SECTOR_128K = 128 * 1024;

class Flash
{
public:
    Flash();

    // Bytes from addr on; addresses outside the flash read as 0xFF.
    Bytes read(std::uint32_t addr, std::size_t n) const;
    // Programs bytes from addr on (AND with the stored content); bytes outside the flash are
    // dropped, as the chip ignores them.
    void program(std::uint32_t addr, std::span<const std::uint8_t> bytes);
    // Sets bytes exactly; throws std::out_of_range when the range leaves the flash.
    void load(std::uint32_t addr, std::span<const std::uint8_t> bytes);
    // Throws std::out_of_range for a sector number outside 0 to 11.
    void erase_sector(int sector);

private:
    Bytes m_cells;
};

bool in_flash(std::uint32_t addr);

} // namespace vexa::emu
