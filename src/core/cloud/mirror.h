#pragma once
// A mirror of the firmware catalogue: a folder that `vexactl mirror` writes and that any web
// server, a file share or the machine's own disk serves to every machine of a bench room or a
// site without internet. CloudSync reads it in place of the maker's cloud when the setting
// "mirror_url" names one: no secret is sent, TLS is verified as for the cloud, and every image
// must match the manifest's MD5 and the SHA-256 that the mirror lists for it.
//
// What a mirror holds, every path relative to its folder:
//   manifest.json   the catalogue in the cloud's own form; each entry's "downloadKey" is the
//                   path of its image, relative to this file
//   images/...      the images, byte for byte as the cloud published them
//   SHA256SUMS      one line per image, "<sha256>  <path>", as sha256sum(1) writes it, so that
//                   `sha256sum -c SHA256SUMS` checks a mirror by hand
// The writer (mirror_writer.h) puts the images in place first and replaces the manifest last,
// each file whole, so that a reader sees the old mirror or the new one, never half of one.
//
// Tested by tst_mirror (unit tests of this file; vexactl against nginx and folders).

#include "core/cloud/fw_entry.h"
#include "core/cloud/https_get.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>

namespace vexa::mirror {

inline const QString MANIFEST_FILE = QStringLiteral("manifest.json");
inline const QString SUMS_FILE = QStringLiteral("SHA256SUMS");
inline const QString IMAGES_FOLDER = QStringLiteral("images");

// Where a mirror is, from the setting "mirror_url".
struct Address
{
    enum class Kind {
        none, // no mirror: the cloud
        https, // https://host/path/
        folder, // file:///path/ or a folder's path
        invalid, // anything else (http://, ftp://, file://otherhost/...)
    };
    Kind kind = Kind::none;
    QUrl url; // https: the mirror's folder, ending in "/"
    QString folder; // folder: its absolute path
    QString shown; // how messages and the window name it: the address without user
                   // information or query, or the folder's path; invalid: the setting
    QString error; // invalid: why

    static Address parse(const QString &setting);
    bool in_use() const { return kind != Kind::none; }
};

// Whether `path` may name a file inside a mirror: relative, "/" between components, none of
// them empty, "." or "..", and no backslash, colon or control character in any.
bool is_inside_path(const QString &path);

// One file of a mirror as read.
struct Read
{
    bool ok = false; // the whole file is in `body`
    QByteArray body;
    bool missing = false; // the mirror has no such file (HTTP 404, no such file)
    QString error; // not ok: what went wrong, naming the file
    bool worth_retrying = false; // a connection fault or a server error, which may pass
};

// Reads `path` (is_inside_path) from the mirror: over HTTPS without any secret, with the CA and
// the proxy of `network`, each wait for data bounded by `timeout`; or from the folder. Never
// throws.
Read read(const Address &address, const QString &path, std::chrono::milliseconds timeout,
    qint64 max_bytes, const CancelToken *cancel = nullptr, const NetworkConfig &network = {});

// SHA256SUMS: path → SHA-256 in lower-case hexadecimal, in path order.
using Sums = std::map<QString, QString>;
// Throws std::runtime_error naming the first line that is not "<64 hex digits>  <path>" (or
// " *<path>", sha256sum's binary form) with a path inside the mirror.
Sums parse_sums(const QByteArray &text);
QByteArray format_sums(const Sums &sums);

// The manifest a reader takes from a mirror: every entry carries the SHA-256 that SHA256SUMS
// lists for its image as "sha256", which every later use checks (the image cache included).
// Entries whose image path leaves the mirror, whose image SHA256SUMS does not list, or whose
// own "sha256" differs from the listed one are left out, each with a warning naming the
// mirror (`shown`). Throws std::runtime_error when the manifest is not a JSON object.
nlohmann::ordered_json with_sums(
    const nlohmann::ordered_json &manifest, const Sums &sums, const QString &shown);

} // namespace vexa::mirror
