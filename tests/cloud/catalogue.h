#pragma once
// The sample firmware catalogue that the local cloud publishes: four images (three stable
// ones, one of them of the next major version, and one beta) with release notes in the eight
// languages of the application. The images are deterministic pseudo-random bytes behind a
// small vector table, so every run serves the same bytes with the same MD5 digests.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <vector>

namespace vexa::fake_cloud {

using ReleaseNotes = QList<QPair<QString, QString>>; // language code → text, in a fixed order

struct FirmwareImage
{
    QString version; // "5.7.0"
    QString download_key; // "firmware/Vexa_v5.7.0.bin"
    QString channel; // "stable", "beta", or empty: the entry carries no "channel"
    QString release_date; // ISO date
    ReleaseNotes info;
    QByteArray bytes;
    QString md5; // 32 lower-case hexadecimal digits of bytes
};

// One published entry before its image is made (see sample_catalogue.cpp).
struct CatalogueEntry
{
    const char *version;
    const char *download_key;
    const char *channel;
    const char *release_date;
    int size;
    ReleaseNotes info;
};
const std::vector<CatalogueEntry> &sample_entries();

class Catalogue
{
public:
    Catalogue(); // the sample catalogue, images included
    explicit Catalogue(const std::vector<CatalogueEntry> &entries);

    const std::vector<FirmwareImage> &images() const { return _images; }
    const FirmwareImage *find_key(const QString &download_key) const;
    QStringList versions() const;

    // The manifest body: UTF-8 JSON, the entries in catalogue order; the versions in
    // `bad_md5` get a digest that belongs to no image of theirs.
    QByteArray manifest(const QStringList &bad_md5 = {}) const;

private:
    std::vector<FirmwareImage> _images;
};

// `size` bytes that start like an STM32 vector table for an image at 0x08040000, carry the
// version text near the start and continue with pseudo-random bytes seeded by the version.
QByteArray make_image(const QString &version, int size);
QString md5_hex(const QByteArray &bytes);

} // namespace vexa::fake_cloud
