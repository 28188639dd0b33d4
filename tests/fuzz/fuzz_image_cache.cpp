// The image cache: a .ebf file (Base64 of AES-128-ECB with PKCS#7) as it is decrypted, and the
// MD5 check against what a manifest says.

#include "core/cloud/ebf.h"
#include "fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const QByteArray key("FuzzCacheKey0123");
    const QByteArray text = vexa::fuzz::bytes(data, size);
    try {
        const QByteArray image = vexa::ebf::decrypt(text, key);
        (void)vexa::ebf::md5_hex(image);
        (void)vexa::ebf::encrypt(image, key);
    } catch (const std::exception &) {
        // A malformed file is refused with an error: that is the expected outcome.
    }
    (void)vexa::ebf::md5_hex(text);
    return 0;
}
