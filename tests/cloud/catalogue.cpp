/*
 * Generates a repeatable firmware catalogue for a fake cloud: images made from version strings,
 * plus the JSON manifest that describes them. The constructor turns each entry into an image whose
 * bytes depend only on its version and size, then stores the MD5 of those bytes. Lookups and the
 * manifest read that stored list, so advertised sizes and digests match the images unless a caller
 * asks for a wrong digest.
 */
#include "cloud/catalogue.h"

#include <QCryptographicHash>

#include <nlohmann/json.hpp>

#include <cstdint>

namespace vexa::fake_cloud {

namespace {

constexpr std::uint32_t INITIAL_STACK_POINTER = 0x20020000;
constexpr std::uint32_t RESET_HANDLER = 0x080401C5; // Thumb address inside the image
constexpr int STACK_POINTER_OFFSET = 0;
constexpr int RESET_HANDLER_OFFSET = 4;
constexpr int VERSION_TEXT_OFFSET = 0x200;
constexpr std::uint64_t SEED_BASIS = 0xcbf29ce484222325ULL; // FNV-1a offset basis
constexpr std::uint64_t FNV_PRIME = 0x100000001b3ULL;

const char *const MANIFEST_PRODUCT = "Vexa";
const char *const MANIFEST_UPDATED = "2025-06-02T09:00:00Z";
constexpr int MANIFEST_SCHEMA = 1;

std::uint64_t seed_of(const QString &version)
{
    std::uint64_t h = SEED_BASIS;
    for (const char c : version.toUtf8()) {
        // Without the cast, a signed char from a non-ASCII version would sign-extend and flip the
        // upper 56 bits too, giving different images on different platforms.
        h ^= static_cast<unsigned char>(c);
        h *= FNV_PRIME;
    }
    return h;
}

// splitmix64: small, fast and the same everywhere.
std::uint64_t next_random(std::uint64_t &state)
{
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

void put_le32(QByteArray &b, int offset, std::uint32_t value)
{
    // Stores the low byte first, so 0x20020000 becomes 00 00 02 20. Bytes past the end are
    // dropped, which lets make_image accept sizes under 8.
    for (int i = 0; i < 4 && offset + i < b.size(); ++i)
        b[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// A digest that no image of this version has: the digest of the image with its last byte
// changed.
QString wrong_md5(const FirmwareImage &image)
{
    QByteArray altered = image.bytes;
    // An empty image has no last byte to invert, so one NUL is hashed instead.
    if (altered.isEmpty())
        altered.append('\0');
    else
        altered[altered.size() - 1] = static_cast<char>(~altered.back());
    return md5_hex(altered);
}

} // namespace

QByteArray make_image(const QString &version, int size)
{
    QByteArray b(size, Qt::Uninitialized);
    std::uint64_t state = seed_of(version);
    // Each draw fills eight bytes. With size 10 the second draw supplies only bytes 8 and 9, so no
    // uninitialized byte remains.
    for (int i = 0; i < size; i += 8) {
        const std::uint64_t r = next_random(state);
        for (int j = 0; j < 8 && i + j < size; ++j)
            b[i + j] = static_cast<char>((r >> (8 * j)) & 0xFF);
    }
    // The fixed fields go in after the random fill, which would otherwise overwrite them.
    put_le32(b, STACK_POINTER_OFFSET, INITIAL_STACK_POINTER);
    put_le32(b, RESET_HANDLER_OFFSET, RESET_HANDLER);
    const QByteArray text = "Vexa firmware v" + version.toUtf8() + '\0';
    // The text is written whole, with its NUL, or left out. Version "1.2.3" needs 21 bytes from
    // offset 512, so a size of at least 533.
    if (VERSION_TEXT_OFFSET + text.size() <= size)
        b.replace(VERSION_TEXT_OFFSET, text.size(), text);
    return b;
}

QString md5_hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

Catalogue::Catalogue()
    : Catalogue(sample_entries())
{ }

Catalogue::Catalogue(const std::vector<CatalogueEntry> &entries)
{
    _images.reserve(entries.size());
    for (const CatalogueEntry &e : entries) {
        FirmwareImage image;
        image.version = QString::fromUtf8(e.version);
        image.download_key = QString::fromUtf8(e.download_key);
        image.channel = QString::fromUtf8(e.channel);
        image.release_date = QString::fromUtf8(e.release_date);
        image.info = e.info;
        image.bytes = make_image(image.version, e.size);
        image.md5 = md5_hex(image.bytes);
        _images.push_back(std::move(image));
    }
}

// The pointer refers into _images, so it must not outlive the catalogue. With duplicate keys the
// first entry wins; an unknown key gives nullptr.
const FirmwareImage *Catalogue::find_key(const QString &download_key) const
{
    for (const FirmwareImage &image : _images)
        if (image.download_key == download_key)
            return &image;
    return nullptr;
}

QStringList Catalogue::versions() const
{
    QStringList out;
    for (const FirmwareImage &image : _images)
        out << image.version;
    return out;
}

QByteArray Catalogue::manifest(const QStringList &bad_md5) const
{
    using nlohmann::ordered_json;
    ordered_json firmware = ordered_json::array();
    for (const FirmwareImage &image : _images) {
        ordered_json entry = ordered_json::object();
        entry["version"] = image.version.toStdString();
        entry["downloadKey"] = image.download_key.toStdString();
        // bad_md5 holds versions, not digests; only the advertised digest changes, the image bytes
        // stay intact.
        entry["md5"]
            = (bad_md5.contains(image.version) ? wrong_md5(image) : image.md5).toStdString();
        // An entry without a channel omits the field rather than sending an empty string.
        if (!image.channel.isEmpty())
            entry["channel"] = image.channel.toStdString();
        ordered_json info = ordered_json::object();
        for (const auto &[language, text] : image.info)
            info[language.toStdString()] = text.toStdString();
        entry["info"] = info;
        entry["size"] = image.bytes.size();
        entry["releaseDate"] = image.release_date.toStdString();
        firmware.push_back(std::move(entry));
    }
    ordered_json root = ordered_json::object();
    root["product"] = MANIFEST_PRODUCT;
    root["schemaVersion"] = MANIFEST_SCHEMA;
    root["updatedAt"] = MANIFEST_UPDATED;
    root["firmware"] = std::move(firmware);
    return QByteArray::fromStdString(root.dump(2, ' ', false));
}

} // namespace vexa::fake_cloud
