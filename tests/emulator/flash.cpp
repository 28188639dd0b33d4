#include "emulator/flash.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace vexa::emu {

namespace {

constexpr std::size_t KIB = 1024;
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
    return addr >= FLASH_BASE && addr - FLASH_BASE < FLASH_SIZE;
}

int sector_of(std::uint32_t addr)
{
    if (!in_flash(addr))
        return -1;
    std::uint32_t start = FLASH_BASE;
    for (int s = 0; s < SECTOR_COUNT; ++s) {
        const std::size_t size = SECTOR_SIZES[static_cast<std::size_t>(s)];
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
    : m_cells(FLASH_SIZE, ERASED)
{ }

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
    std::copy_n(m_cells.begin() + static_cast<std::ptrdiff_t>(o.cell), o.count,
        out.begin() + static_cast<std::ptrdiff_t>(o.first));
    return out;
}

void Flash::program(std::uint32_t addr, std::span<const std::uint8_t> bytes)
{
    const Overlap o = overlap(addr, bytes.size());
    for (std::size_t i = 0; i < o.count; ++i)
        m_cells[o.cell + i] &= bytes[o.first + i];
}

void Flash::load(std::uint32_t addr, std::span<const std::uint8_t> bytes)
{
    if (bytes.empty())
        return;
    const std::uint64_t last = std::uint64_t { addr } + bytes.size() - 1;
    if (!in_flash(addr) || last > UINT32_MAX || !in_flash(static_cast<std::uint32_t>(last)))
        throw std::out_of_range("load of " + std::to_string(bytes.size()) + " bytes at " + hex(addr)
            + " leaves the flash");
    std::copy(bytes.begin(), bytes.end(), m_cells.begin() + (addr - FLASH_BASE));
}

void Flash::erase_sector(int sector)
{
    const std::uint32_t start = sector_start(sector);
    const auto first = m_cells.begin() + (start - FLASH_BASE);
    std::fill(first, first + static_cast<std::ptrdiff_t>(sector_size(sector)), ERASED);
}

} // namespace vexa::emu
