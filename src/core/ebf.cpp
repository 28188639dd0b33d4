/*
 * Converts between a plain image and its encrypted text form. encrypt() checks the key, pads the
 * image, runs the cipher and encodes the result as Base64; decrypt() takes the same steps
 * backwards and checks the form of the data at each one. Both share aes_ecb(), which expects a
 * checked key and whole blocks. No state is kept between calls, and failures are reported as
 * exceptions.
 */
#include "core/ebf.h"

#include <QCryptographicHash>

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <stdexcept>

namespace vexa::ebf {

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Has to run before aes_ecb(), because OpenSSL gets only a pointer to the key and reads 16 bytes
// from it whatever the array's size.
void check_key(const QByteArray &key)
{
    if (key.size() != KEY_SIZE)
        throw std::invalid_argument("cache key must be " + std::to_string(KEY_SIZE) + " bytes, got "
            + std::to_string(key.size()));
}

// AES-128-ECB over whole blocks, OpenSSL's own padding off: padding is handled here so that
// decryption can name exactly what is wrong with a damaged file.
QByteArray aes_ecb(const QByteArray &in, const QByteArray &key, bool encrypt)
{
    // The smart pointer frees the context on each way out, the throws included.
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx)
        throw std::runtime_error("cannot create cipher context");
    const auto *key_bytes = reinterpret_cast<const unsigned char *>(key.constData());
    // ECB uses no initialisation vector, hence the second null pointer.
    if (EVP_CipherInit_ex(
            ctx.get(), EVP_aes_128_ecb(), nullptr, key_bytes, nullptr, encrypt ? 1 : 0)
            != 1
        || EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
        throw std::runtime_error("cannot initialise AES-128-ECB");

    // One spare block gives the cipher room to write; truncate() below cuts the buffer to the
    // bytes really produced.
    QByteArray out(in.size() + BLOCK_SIZE, Qt::Uninitialized);
    auto *out_bytes = reinterpret_cast<unsigned char *>(out.data());
    int written = 0;
    int final_written = 0;
    // With padding off, the final call fails if the input was not a whole number of blocks.
    if (EVP_CipherUpdate(ctx.get(), out_bytes, &written,
            reinterpret_cast<const unsigned char *>(in.constData()), static_cast<int>(in.size()))
            != 1
        || EVP_CipherFinal_ex(ctx.get(), out_bytes + written, &final_written) != 1)
        throw std::runtime_error("AES-128-ECB failed");
    out.truncate(written + final_written);
    return out;
}

// Value of a Base64 alphabet character, -1 for anything else.
constexpr std::array<signed char, 256> make_decode_table()
{
    // The entries are signed so that -1 can mark characters outside the alphabet; A maps to 0 and
    // / to 63.
    std::array<signed char, 256> table {};
    for (auto &v : table)
        v = -1;
    const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    return table;
}
constexpr auto DECODE_TABLE = make_decode_table();

} // namespace

QByteArray base64_decode(const QByteArray &text)
{
    QByteArray out;
    out.reserve(text.size() / 4 * 3);
    std::array<int, 4> group {};
    int filled = 0; // alphabet characters in the current group
    int padding = 0; // "=" seen in the current group
    bool ended = false;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '=') {
            if (ended)
                throw std::runtime_error("invalid Base64: text after the final group");
            // One alphabet character carries only 6 bits, too few for a byte, so padding needs at
            // least two before it.
            if (filled < 2)
                throw std::runtime_error("invalid Base64: misplaced '=' padding");
            ++padding;
            if (filled + padding == 4) {
                // Two characters give one byte and three give two. For "TWE=" the values 19, 22
                // and 4 yield 77 and 97, the text "Ma".
                out.append(static_cast<char>((group[0] << 2) | (group[1] >> 4)));
                if (filled == 3)
                    out.append(static_cast<char>(((group[1] & 0x0F) << 4) | (group[2] >> 2)));
                ended = true;
            }
            continue;
        }
        const int value = DECODE_TABLE[c];
        // Skipping comes before the check for data after padding, so a line break at the end of
        // the text is accepted.
        if (value < 0)
            continue; // line breaks and other characters outside the alphabet are skipped
        if (ended || padding > 0)
            throw std::runtime_error("invalid Base64: data after '=' padding");
        group[filled++] = value;
        if (filled == 4) {
            // Four 6-bit values make three bytes: "TWFu" is 19, 22, 5, 46 and yields 77, 97, 110,
            // the text "Man".
            out.append(static_cast<char>((group[0] << 2) | (group[1] >> 4)));
            out.append(static_cast<char>(((group[1] & 0x0F) << 4) | (group[2] >> 2)));
            out.append(static_cast<char>(((group[2] & 0x03) << 6) | group[3]));
            filled = 0;
        }
    }
    // A padded final group leaves its counters set, so they mean an incomplete group only while
    // ended is false. Empty text passes and decodes to nothing.
    if (!ended && (filled != 0 || padding != 0))
        throw std::runtime_error("invalid Base64: incomplete final group");
    return out;
}

QByteArray encrypt(const QByteArray &image, const QByteArray &key)
{
    check_key(key);
    // The result lies between 1 and 16. An image of 20 bytes gets 12 bytes of value 12; one of 32
    // bytes gets a whole block of 16, so that decrypt() can always read the pad length from the
    // last byte.
    const int pad = BLOCK_SIZE - static_cast<int>(image.size() % BLOCK_SIZE);
    QByteArray padded = image;
    padded.append(pad, static_cast<char>(pad));
    return aes_ecb(padded, key, true).toBase64();
}

QByteArray decrypt(const QByteArray &text, const QByteArray &key)
{
    check_key(key);
    const QByteArray cipher = base64_decode(text);
    // Padding makes even an empty image one block long, so empty cipher text is an error;
    // plain.back() below also relies on this.
    if (cipher.isEmpty() || cipher.size() % BLOCK_SIZE != 0)
        throw std::runtime_error("cipher text length " + std::to_string(cipher.size())
            + " is not a positive multiple of 16");
    QByteArray plain = aes_ecb(cipher, key, false);
    // Read as unsigned so that bytes from 128 up do not turn negative. A wrong key can surface
    // here as malformed padding.
    const int pad = static_cast<unsigned char>(plain.back());
    if (pad < 1 || pad > BLOCK_SIZE)
        throw std::runtime_error("malformed padding: last byte " + std::to_string(pad));
    // The limit of 16 keeps the start index from going below zero, as the plain text has at least
    // one block.
    for (qsizetype i = plain.size() - pad; i < plain.size(); ++i)
        if (static_cast<unsigned char>(plain[i]) != pad)
            throw std::runtime_error("malformed padding: bytes differ from " + std::to_string(pad));
    plain.chop(pad);
    return plain;
}

QString md5_hex(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

} // namespace vexa::ebf
