#pragma once
// Little-endian fields as the device keeps them in its reports and flash records. The emulator
// and the tests that build or take apart such bytes use these, so that their view of the byte
// order stays independent of the code under test.

#include <cstddef>
#include <cstdint>
#include <span>

namespace vexa::emu {

inline void put_le32(std::span<std::uint8_t> buf, std::size_t off, std::uint32_t v)
{
    for (std::size_t i = 0; i < 4; ++i)
        buf[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline std::uint32_t get_le32(std::span<const std::uint8_t> buf, std::size_t off)
{
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i)
        v |= static_cast<std::uint32_t>(buf[off + i]) << (8 * i);
    return v;
}

} // namespace vexa::emu
