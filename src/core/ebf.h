#pragma once
// The encrypted image cache format (.ebf): the image padded with PKCS#7 to 16-byte blocks,
// each block encrypted alone with AES-128 (ECB) under a 16-byte key, and the cipher text
// written as standard Base64 without line breaks. Also the MD5 digest the cache and the
// download are checked with. Pure functions on bytes; tested by tst_ebf.

#include <QByteArray>
#include <QString>

namespace vexa::ebf {

inline constexpr int KEY_SIZE = 16;
inline constexpr int BLOCK_SIZE = 16;

// The .ebf text of `image` under `key`. Throws std::invalid_argument when the key is not
// KEY_SIZE bytes, std::runtime_error when the cipher fails.
QByteArray encrypt(const QByteArray &image, const QByteArray &key);
// The image inside .ebf text. Throws std::invalid_argument for a bad key and
// std::runtime_error when the text is not valid Base64, the cipher text is not a whole number
// of blocks, or the padding is malformed.
QByteArray decrypt(const QByteArray &text, const QByteArray &key);

// Standard Base64 decoding that skips characters outside the alphabet (line breaks, spaces)
// but insists on complete groups of four with "=" only as the filling of the last group.
// Throws std::runtime_error with a description otherwise.
QByteArray base64_decode(const QByteArray &text);

// MD5 of `data` as 32 lower-case hexadecimal digits.
QString md5_hex(const QByteArray &data);

} // namespace vexa::ebf
