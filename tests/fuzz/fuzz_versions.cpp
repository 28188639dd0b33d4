// Version texts: the device side, the catalogue side and the display form.

#include "core/versions.h"
#include "fuzz/fuzz_common.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString text = QString::fromUtf8(vexa::fuzz::bytes(data, size));
    const std::vector<long long> device = vexa::ver_tuple(text);
    if (device.size() > 3)
        std::abort(); // at most three fields
    (void)vexa::ver_ge(text, QStringLiteral("5.5.24"));
    const std::vector<long long> catalogue = vexa::_parse_ver(text);
    for (long long n : catalogue)
        if (n < 0)
            std::abort(); // digits only: never negative
    (void)vexa::_fmt_ver(text);
    (void)vexa::_is_compatible_version(text, QStringLiteral("5.6.0"));
    return 0;
}
