#pragma once
// The encrypted image cache format (.ebf): the image padded with PKCS#7 to 16-byte blocks,
// each block encrypted alone with AES-128 (ECB) under a 16-byte key, and the cipher text
// written as standard Base64 without line breaks. Also the MD5 digest the cache and the
// download are checked with. Pure functions on bytes; tested by tst_ebf.

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <array>

namespace vexa::ebf {

inline constexpr int KEY_SIZE = 16;
inline constexpr int BLOCK_SIZE = 16;

// The .ebf text of `image` under `key`. Throws std::invalid_argument when the key is not
// KEY_SIZE bytes, std::runtime_error when the cipher fails.
QByteArray encrypt(const QByteArray &image, const QByteArray &key);
// The same text written to `out` piece by piece: no second image-sized buffer is made. Also
// throws std::runtime_error when `out` refuses a write.
void encrypt_to(QIODevice &out, const QByteArray &image, const QByteArray &key);
// The image inside .ebf text. Throws std::invalid_argument for a bad key and
// std::runtime_error when the text is not valid Base64, the cipher text is not a whole number
// of blocks, or the padding is malformed.
QByteArray decrypt(const QByteArray &text, const QByteArray &key);
// The same from text read off `in` piece by piece and decrypted in place: the image is the only
// image-sized buffer. Also throws std::runtime_error when `in` cannot be read.
QByteArray decrypt_from(QIODevice &in, const QByteArray &key);

// Standard Base64 decoding that skips characters outside the alphabet (line breaks, spaces)
// but insists on complete groups of four with "=" only as the filling of the last group.
// Throws std::runtime_error with a description otherwise.
QByteArray base64_decode(const QByteArray &text);

// The same decoding fed in pieces of any size: feed() appends what each piece completes to
// `out`, finish() checks that the text ended with a complete group.
class Base64Decoder
{
public:
    void feed(const char *text, qsizetype size, QByteArray &out);
    void finish() const;

private:
    std::array<int, 4> _group {};
    int _filled = 0; // alphabet characters in the current group
    int _padding = 0; // "=" seen in the current group
    bool _ended = false;
};

// MD5 of `data` as 32 lower-case hexadecimal digits.
QString md5_hex(const QByteArray &data);
// SHA-256 of `data` as 64 lower-case hexadecimal digits.
QString sha256_hex(const QByteArray &data);

} // namespace vexa::ebf
