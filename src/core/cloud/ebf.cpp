#include "core/cloud/ebf.h"

#include <QBuffer>
#include <QCryptographicHash>

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <stdexcept>

namespace vexa::ebf {

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Image bytes encrypted and encoded per piece while writing: a multiple of the cipher block and
// of three, so the Base64 of the pieces joined is the Base64 of the whole.
constexpr qsizetype PIECE = 48 * 1024;
static_assert(PIECE % BLOCK_SIZE == 0 && PIECE % 3 == 0);
// Bytes of .ebf text read per piece while decrypting.
constexpr qint64 READ_PIECE = 64 * 1024;

void check_key(const QByteArray &key)
{
    if (key.size() != KEY_SIZE)
        throw std::invalid_argument("cache key must be " + std::to_string(KEY_SIZE) + " bytes, got "
            + std::to_string(key.size()));
}

// AES-128-ECB over whole blocks, OpenSSL's own padding off: padding is handled here so that
// decryption can name exactly what is wrong with a damaged file. One context serves every piece
// of a file; input and output may be the same buffer.
class AesEcb
{
public:
    AesEcb(const QByteArray &key, bool encrypt)
        : _ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free)
    {
        if (!_ctx)
            throw std::runtime_error("cannot create cipher context");
        const auto *key_bytes = reinterpret_cast<const unsigned char *>(key.constData());
        if (EVP_CipherInit_ex(
                _ctx.get(), EVP_aes_128_ecb(), nullptr, key_bytes, nullptr, encrypt ? 1 : 0)
                != 1
            || EVP_CIPHER_CTX_set_padding(_ctx.get(), 0) != 1)
            throw std::runtime_error("cannot initialise AES-128-ECB");
    }

    // `n` bytes (whole blocks) from `in` to `out`.
    void run(const char *in, char *out, qsizetype n)
    {
        int written = 0;
        if (EVP_CipherUpdate(_ctx.get(), reinterpret_cast<unsigned char *>(out), &written,
                reinterpret_cast<const unsigned char *>(in), static_cast<int>(n))
                != 1
            || written != n)
            throw std::runtime_error("AES-128-ECB failed");
    }

private:
    CipherCtx _ctx;
};

// Value of a Base64 alphabet character, -1 for anything else.
constexpr std::array<signed char, 256> make_decode_table()
{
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

void Base64Decoder::feed(const char *text, qsizetype size, QByteArray &out)
{
    for (qsizetype i = 0; i < size; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '=') {
            if (_ended)
                throw std::runtime_error("invalid Base64: text after the final group");
            if (_filled < 2)
                throw std::runtime_error("invalid Base64: misplaced '=' padding");
            ++_padding;
            if (_filled + _padding == 4) {
                out.append(static_cast<char>((_group[0] << 2) | (_group[1] >> 4)));
                if (_filled == 3)
                    out.append(static_cast<char>(((_group[1] & 0x0F) << 4) | (_group[2] >> 2)));
                _ended = true;
            }
            continue;
        }
        const int value = DECODE_TABLE[c];
        if (value < 0)
            continue; // line breaks and other characters outside the alphabet are skipped
        if (_ended || _padding > 0)
            throw std::runtime_error("invalid Base64: data after '=' padding");
        _group[static_cast<std::size_t>(_filled++)] = value;
        if (_filled == 4) {
            out.append(static_cast<char>((_group[0] << 2) | (_group[1] >> 4)));
            out.append(static_cast<char>(((_group[1] & 0x0F) << 4) | (_group[2] >> 2)));
            out.append(static_cast<char>(((_group[2] & 0x03) << 6) | _group[3]));
            _filled = 0;
        }
    }
}

void Base64Decoder::finish() const
{
    if (!_ended && (_filled != 0 || _padding != 0))
        throw std::runtime_error("invalid Base64: incomplete final group");
}

QByteArray base64_decode(const QByteArray &text)
{
    QByteArray out;
    out.reserve(text.size() / 4 * 3);
    Base64Decoder decoder;
    decoder.feed(text.constData(), text.size(), out);
    decoder.finish();
    return out;
}

void encrypt_to(QIODevice &out, const QByteArray &image, const QByteArray &key)
{
    check_key(key);
    AesEcb aes(key, true);
    QByteArray cipher(PIECE + BLOCK_SIZE, Qt::Uninitialized);
    const auto put = [&](const char *plain, qsizetype n) {
        aes.run(plain, cipher.data(), n);
        const QByteArray text = QByteArray::fromRawData(cipher.constData(), n).toBase64();
        if (out.write(text) != text.size())
            throw std::runtime_error(
                "cannot write the cache file: " + out.errorString().toStdString());
    };
    qsizetype offset = 0;
    for (; image.size() - offset >= PIECE; offset += PIECE)
        put(image.constData() + offset, PIECE);
    // The rest with its PKCS#7 padding (a whole block of it when the image fills its blocks).
    const qsizetype rest = image.size() - offset;
    const int pad = BLOCK_SIZE - static_cast<int>(rest % BLOCK_SIZE);
    QByteArray last(image.constData() + offset, rest);
    last.append(pad, static_cast<char>(pad));
    put(last.constData(), last.size());
}

QByteArray encrypt(const QByteArray &image, const QByteArray &key)
{
    QByteArray text;
    text.reserve((image.size() / BLOCK_SIZE + 1) * BLOCK_SIZE / 3 * 4 + 4);
    QBuffer buffer(&text);
    buffer.open(QIODevice::WriteOnly);
    encrypt_to(buffer, image, key);
    return text;
}

QByteArray decrypt_from(QIODevice &in, const QByteArray &key)
{
    check_key(key);
    QByteArray plain;
    if (const qint64 size = in.size(); !in.isSequential() && size > 0)
        plain.reserve(static_cast<qsizetype>(size / 4 * 3));
    Base64Decoder decoder;
    QByteArray piece(READ_PIECE, Qt::Uninitialized);
    for (;;) {
        const qint64 n = in.read(piece.data(), READ_PIECE);
        if (n < 0)
            throw std::runtime_error(
                "cannot read the cache file: " + in.errorString().toStdString());
        if (n == 0)
            break;
        decoder.feed(piece.constData(), static_cast<qsizetype>(n), plain);
    }
    decoder.finish();
    if (plain.isEmpty() || plain.size() % BLOCK_SIZE != 0)
        throw std::runtime_error("cipher text length " + std::to_string(plain.size())
            + " is not a positive multiple of 16");
    AesEcb(key, false).run(plain.constData(), plain.data(), plain.size()); // in place
    const int pad = static_cast<unsigned char>(plain.back());
    if (pad < 1 || pad > BLOCK_SIZE)
        throw std::runtime_error("malformed padding: last byte " + std::to_string(pad));
    for (qsizetype i = plain.size() - pad; i < plain.size(); ++i)
        if (static_cast<unsigned char>(plain[i]) != pad)
            throw std::runtime_error("malformed padding: bytes differ from " + std::to_string(pad));
    plain.chop(pad);
    return plain;
}

QByteArray decrypt(const QByteArray &text, const QByteArray &key)
{
    QBuffer buffer;
    buffer.setData(text); // shares the bytes
    buffer.open(QIODevice::ReadOnly);
    return decrypt_from(buffer, key);
}

QString md5_hex(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

QString sha256_hex(const QByteArray &data)
{
    // libcrypto's digest uses the processor's SHA instructions where it has them: a whole
    // image costs well under a millisecond.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(data.constData(), static_cast<std::size_t>(data.size()), digest, &size,
            EVP_sha256(), nullptr)
        != 1)
        throw std::runtime_error("SHA-256 digest failed");
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char *>(digest), static_cast<int>(size)).toHex());
}

} // namespace vexa::ebf
