#pragma once
// The STM32F4 flash array of one emulated device: 1 MiB from FLASH_BASE in the chip's twelve
// sectors. Erasing a sector sets it to 0xFF; programming can only clear bits (the stored byte
// becomes old AND new), so data written over an unerased area reads back changed.
//
// A flash may write through to a store (a state file, see state_file.h): every change is
// handed to the store before it takes effect, and only the bytes that changed, so a 52-byte
// write costs one small write to the file. When the store fails, the flash stays as it was.
// Not thread-safe on its own: the emulator's lock guards every device.

#include "emulator/emulator.h"

#include <memory>
#include <span>
#include <stdexcept>

namespace vexa::emu {

inline constexpr int SECTOR_COUNT = 12;
inline constexpr std::uint8_t ERASED = 0xFF;
inline constexpr std::size_t SECTOR_128K = 128 * 1024;

// A store could not keep a change; the flash did not take it.
class StoreError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Where a flash keeps its bytes beyond the process.
class FlashStore
{
public:
    virtual ~FlashStore() = default;
    // Keeps `bytes` at `offset` (from FLASH_BASE); throws StoreError when it cannot.
    virtual void store(std::size_t offset, std::span<const std::uint8_t> bytes) = 0;
    // The store's own bytes when other processes may change them (a shared state file): the
    // flash then reads there instead of its copy. Null for a store only this flash changes.
    virtual const std::uint8_t *shared_cells() const { return nullptr; }
};

class Flash
{
public:
    // Fully erased, in memory only.
    Flash();
    // The given FLASH_SIZE bytes, writing every change through to `store`. Throws
    // std::invalid_argument when `cells` is not FLASH_SIZE bytes long.
    Flash(Bytes cells, std::shared_ptr<FlashStore> store);

    // Bytes from addr on; addresses outside the flash read as 0xFF.
    Bytes read(std::uint32_t addr, std::size_t n) const;
    // Programs bytes from addr on (AND with the stored content); bytes outside the flash are
    // dropped, as the chip ignores them. Throws StoreError (flash unchanged).
    void program(std::uint32_t addr, std::span<const std::uint8_t> bytes);
    // Sets bytes exactly; throws std::out_of_range when the range leaves the flash, and
    // StoreError (flash unchanged).
    void load(std::uint32_t addr, std::span<const std::uint8_t> bytes);
    // Throws std::out_of_range for a sector number outside 0 to 11, and StoreError (sector
    // unchanged).
    void erase_sector(int sector);

    const FlashStore *store() const { return _store.get(); }

private:
    // Hands [offset, offset + bytes.size()) to the store, then takes it.
    void commit(std::size_t offset, std::span<const std::uint8_t> bytes);
    // The bytes as they are now: the store's shared ones, else this flash's copy.
    const std::uint8_t *cells() const;

    Bytes _cells;
    std::shared_ptr<FlashStore> _store;
};

bool in_flash(std::uint32_t addr);

} // namespace vexa::emu
