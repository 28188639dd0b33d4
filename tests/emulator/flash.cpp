/*
 * Keeps the bytes of one flash and does its reads, AND programming, exact loads and sector erases.
 * Reading and comparing go through cells(), which picks the store's shared bytes over the private
 * copy. Changes end in commit(), which checks no bounds itself, so its callers first clip or check
 * their range. overlap() clips for read and program, while load and erase_sector throw for a bad
 * range or sector.
 */
#include "emulator/flash.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace vexa::emu {

namespace {

constexpr std::size_t KIB = 1024;
// The sizes must add up to FLASH_SIZE: 4 * 16 + 64 + 7 * 128 = 1024 KiB.
constexpr std::array<std::size_t, SECTOR_COUNT> SECTOR_SIZES = {
    16 * KIB,
    16 * KIB,
    16 * KIB,
    16 * KIB,
    64 * KIB,
    128 * KIB,
    128 * KIB,
    128 * KIB,
    128 * KIB,
    128 * KIB,
    128 * KIB,
    128 * KIB,
};

std::string hex(std::uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

} // namespace

bool in_flash(std::uint32_t addr)
{
    // The first test must come first: below FLASH_BASE the unsigned subtraction would wrap to a
    // large number.
    return addr >= FLASH_BASE && addr - FLASH_BASE < FLASH_SIZE;
}

int sector_of(std::uint32_t addr)
{
    if (!in_flash(addr))
        return -1;
    std::uint32_t start = FLASH_BASE;
    for (int s = 0; s < SECTOR_COUNT; ++s) {
        const std::size_t size = SECTOR_SIZES[static_cast<std::size_t>(s)];
        // Neither side can wrap, as start moves on only when addr lies at least size bytes past
        // it. An offset of 72 KiB passes four 16 KiB sectors, leaves 8 KiB and so falls in sector
        // 4.
        if (addr - start < size)
            return s;
        start += static_cast<std::uint32_t>(size);
    }
    return -1;
}

std::uint32_t sector_start(int sector)
{
    if (sector < 0 || sector >= SECTOR_COUNT)
        throw std::out_of_range("no flash sector " + std::to_string(sector));
    std::uint32_t start = FLASH_BASE;
    for (int s = 0; s < sector; ++s)
        start += static_cast<std::uint32_t>(SECTOR_SIZES[static_cast<std::size_t>(s)]);
    return start;
}

std::size_t sector_size(int sector)
{
    if (sector < 0 || sector >= SECTOR_COUNT)
        throw std::out_of_range("no flash sector " + std::to_string(sector));
    return SECTOR_SIZES[static_cast<std::size_t>(sector)];
}

Flash::Flash()
    : _cells(FLASH_SIZE, ERASED)
{ }

Flash::Flash(Bytes cells, std::shared_ptr<FlashStore> store)
    : _cells(std::move(cells))
    , _store(std::move(store))
{
    if (_cells.size() != FLASH_SIZE)
        throw std::invalid_argument("a flash holds " + std::to_string(FLASH_SIZE) + " bytes, got "
            + std::to_string(_cells.size()));
}

const std::uint8_t *Flash::cells() const
{
    if (_store)
        if (const std::uint8_t *shared = _store->shared_cells())
            return shared;
    return _cells.data();
}

void Flash::commit(std::size_t offset, std::span<const std::uint8_t> bytes)
{
    // The store goes first: when it throws, the copy below has not been touched.
    if (_store)
        _store->store(offset, bytes);
    std::copy(bytes.begin(), bytes.end(), _cells.begin() + static_cast<std::ptrdiff_t>(offset));
}

namespace {

// The part of [addr, addr + n) that lies inside the flash, as offsets into the request
// (first, count) and into the flash (cell).
struct Overlap
{
    std::size_t first = 0;
    std::size_t count = 0;
    std::size_t cell = 0;
};

Overlap overlap(std::uint32_t addr, std::size_t n)
{
    // Computed in 64 bits, since addr + n may pass the 32-bit range. For addr = FLASH_BASE - 4 and
    // n = 10 the result is first 4, count 6, cell 0.
    const std::uint64_t begin = std::max<std::uint64_t>(addr, FLASH_BASE);
    const std::uint64_t end = std::min<std::uint64_t>(
        std::uint64_t { addr } + n, std::uint64_t { FLASH_BASE } + FLASH_SIZE);
    if (begin >= end)
        return {};
    return { static_cast<std::size_t>(begin - addr), static_cast<std::size_t>(end - begin),
        static_cast<std::size_t>(begin - FLASH_BASE) };
}

} // namespace

Bytes Flash::read(std::uint32_t addr, std::size_t n) const
{
    Bytes out(n, ERASED);
    const Overlap o = overlap(addr, n);
    std::copy_n(cells() + o.cell, o.count, out.begin() + static_cast<std::ptrdiff_t>(o.first));
    return out;
}

void Flash::program(std::uint32_t addr, std::span<const std::uint8_t> bytes)
{
    const Overlap o = overlap(addr, bytes.size());
    const std::uint8_t *now = cells();
    Bytes after(now + o.cell, now + o.cell + o.count);
    for (std::size_t i = 0; i < o.count; ++i)
        after[i] &= bytes[o.first + i];
    // Only the span that really changes goes to the store.
    std::size_t first = 0;
    // Trims unchanged bytes from both ends; those between two changed bytes are still sent. Old FF
    // FF 00 FF programmed with FF 12 00 FF commits the single byte 12. When nothing changed, first
    // reaches count and the store is not called.
    while (first < o.count && after[first] == now[o.cell + first])
        ++first;
    std::size_t end = o.count;
    while (end > first && after[end - 1] == now[o.cell + end - 1])
        --end;
    if (first < end)
        commit(o.cell + first, std::span(after).subspan(first, end - first));
}

void Flash::load(std::uint32_t addr, std::span<const std::uint8_t> bytes)
{
    if (bytes.empty())
        return;
    // The last address is inclusive, so a load may end on the final flash byte. An empty load has
    // no last byte, hence the return above.
    const std::uint64_t last = std::uint64_t { addr } + bytes.size() - 1;
    if (!in_flash(addr) || last > UINT32_MAX || !in_flash(static_cast<std::uint32_t>(last)))
        throw std::out_of_range("load of " + std::to_string(bytes.size()) + " bytes at " + hex(addr)
            + " leaves the flash");
    commit(addr - FLASH_BASE, bytes);
}

void Flash::erase_sector(int sector)
{
    const std::size_t offset = sector_start(sector) - FLASH_BASE;
    const std::size_t size = sector_size(sector);
    const std::uint8_t *first = cells() + offset;
    const std::uint8_t *last = first + size;
    // An already erased sector costs no write to the store.
    if (std::all_of(first, last, [](std::uint8_t b) { return b == ERASED; }))
        return;
    commit(offset, Bytes(size, ERASED));
}

} // namespace vexa::emu
