#pragma once
// What the fuzz targets share: the libFuzzer entry point's signature, and the input as the
// types the parsers take. Each target is built twice: as a libFuzzer program when the compiler
// is clang and VEXA_FUZZ is on, and always as a replay program that runs the seed corpus (and
// any crash reproducer kept beside it) under CTest.

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace vexa::fuzz {

inline QByteArray bytes(const std::uint8_t *data, std::size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
}

inline std::span<const std::uint8_t> span(const std::uint8_t *data, std::size_t size)
{
    return { data, size };
}

} // namespace vexa::fuzz
