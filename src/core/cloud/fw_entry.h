#pragma once
// A firmware entry of the manifest's "firmware" array, read once where the manifest is read
// (the cloud client's catalogue, the saved copy, a mirror) and passed as this record from there
// through the manifest loader to the window, which keeps it as item data of its version list.
// Tested by tst_fw_entry (the reading of every field), tst_cloud_manifest and tst_cloud_firmware.

#include <QMetaType>
#include <QString>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace vexa {

// What the catalogue says of an image's SHA-256: nothing, a digest (hex, either case), or a
// field that is there but holds no text or an empty one. No image matches such a field, so an
// entry that has one is refused rather than taken unchecked.
class ExpectedSha256
{
public:
    ExpectedSha256() = default;
    // A digest as the catalogue gives it; an empty text expects nothing.
    ExpectedSha256(QString hex) // NOLINT(google-explicit-constructor): a digest is its text
        : _hex(std::move(hex))
    { }
    static ExpectedSha256 malformed()
    {
        ExpectedSha256 e;
        e._malformed = true;
        return e;
    }

    // Whether an image must be checked against it (a malformed field included).
    bool given() const { return _malformed || !_hex.isEmpty(); }
    bool is_malformed() const { return _malformed; }
    // The digest as given; empty when there is none or the field is malformed.
    const QString &hex() const { return _hex; }
    // Whether `actual` (lower-case hex) is the digest expected; never for a malformed field.
    bool matches(const QString &actual) const { return !_malformed && actual == _hex.toLower(); }
    // The expected digest as a message names it.
    QString shown() const { return _malformed ? QStringLiteral("not a text") : _hex; }

    bool operator==(const ExpectedSha256 &) const = default;

private:
    QString _hex;
    bool _malformed = false;
};

struct FwEntry
{
    // The text members; each is empty when it is missing or not text.
    QString version;
    QString download_key; // "downloadKey"
    QString md5;
    QString channel; // as published: empty, "stable", "beta" or anything else
    ExpectedSha256 sha256;
    // "size" when it is a plain non-negative integer; the catalogue's, only ever shown.
    std::optional<std::uint64_t> size;
    // The release notes: the text members of "info", by language code ("en-US").
    std::map<QString, QString> notes;
    // The entry as published, for the mirror writer, which passes it on unchanged but for its
    // download key.
    nlohmann::ordered_json published;

    // Reads an entry of the "firmware" array. Anything but an object gives an entry with no
    // fields; which entries are offered at all is installable_entries' to say (cloud_sync.h).
    static FwEntry from_json(const nlohmann::ordered_json &entry);

    // Whether the entry is on the beta channel (exactly "beta"; anything else is stable).
    bool is_beta() const { return channel == QLatin1String("beta"); }

    // Entries are the same when they were read from the same JSON.
    bool operator==(const FwEntry &) const = default;
};

using FwList = std::vector<FwEntry>;

} // namespace vexa

Q_DECLARE_METATYPE(vexa::FwEntry)
Q_DECLARE_METATYPE(vexa::FwList)
