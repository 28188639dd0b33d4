/*
 * Turns a mirror setting into an address, reads single files below it over HTTPS or from a folder,
 * and joins the mirror's manifest with its checksum list. Address::parse settles the kind once,
 * and read() then dispatches on it, so an address that cannot be used still yields a Read carrying
 * an error. Every path, whether asked for, listed in the sums or named by a firmware entry, has to
 * pass is_inside_path. parse_sums must run before with_sums, which offers only firmware entries
 * whose image the list covers. Reading reports failures in the returned Read, while the two
 * manifest steps throw std::runtime_error on malformed input.
 */
#include "core/cloud/mirror.h"

#include "core/local/durable_file.h"
#include "core/local/logging.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <stdexcept>

namespace vexa::mirror {

namespace {

constexpr int HTTP_NOT_FOUND = 404;
constexpr qsizetype MAX_PATH_CHARS = 1024;

Address invalid(const QString &setting, const QString &why)
{
    Address a;
    a.kind = Address::Kind::invalid;
    a.shown = setting;
    a.error = QStringLiteral("the mirror setting \"%1\" %2").arg(setting, why);
    return a;
}

// A relative path is taken against the current directory at the time of parsing, so a later change
// of directory does not move the mirror. Whether the folder exists is left to read_folder, which
// looks again at each read.
Address in_folder(const QString &path)
{
    Address a;
    a.kind = Address::Kind::folder;
    a.folder = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    a.shown = QDir::toNativeSeparators(a.folder);
    return a;
}

// The address of `path` below the mirror's folder, each component percent-encoded.
QUrl url_of(const QUrl &base, const QString &path)
{
    // Splitting first keeps the slashes as separators while everything else is encoded: "fw/a
    // #1.bin" becomes "fw/a%20%231.bin", where a bare # would start a fragment.
    QStringList encoded;
    for (const QString &component : path.split(QLatin1Char('/')))
        encoded << QString::fromLatin1(QUrl::toPercentEncoding(component));
    return base.resolved(QUrl(encoded.join(QLatin1Char('/')), QUrl::StrictMode));
}

Read read_https(const QUrl &base, const QString &path, std::chrono::milliseconds timeout,
    qint64 max_bytes, const CancelToken *cancel, const NetworkConfig &network)
{
    Read r;
    // No Authorization header: a mirror is served to anyone who may reach it.
    const HttpsResult got
        = https_get({ url_of(base, path), {}, timeout, max_bytes, cancel, network });
    // Only 200 counts as success; another 2xx status, such as 204, ends up as an error below.
    if (got.replied && got.status == 200) {
        r.ok = true;
        r.body = got.body;
        return r;
    }
    if (got.replied) {
        r.missing = got.status == HTTP_NOT_FOUND;
        r.error = r.missing ? QStringLiteral("%1 is missing (HTTP 404)").arg(path)
                            : QStringLiteral("%1: HTTP %2").arg(path).arg(got.status);
        // Server errors, 408 (request time-out) and 429 (too many requests) may pass with time;
        // other statuses, such as 403 or 404, are taken as final.
        r.worth_retrying = got.status >= 500 || got.status == 408 || got.status == 429;
        return r;
    }
    r.error = QStringLiteral("%1: %2").arg(path, got.error);
    // A proxy that wants what it was not given, or cannot be used, answers a retry the same;
    // so does a redirect that is never followed.
    r.worth_retrying = !got.futile && got.proxy_fault != ProxyFault::needs_credentials
        && got.proxy_fault != ProxyFault::credentials_refused
        && got.proxy_fault != ProxyFault::unusable && !(cancel && cancel->cancelled());
    return r;
}

Read read_folder(const QString &folder, const QString &path, qint64 max_bytes)
{
    Read r;
    const QString file = QDir(folder).filePath(path);
    // The folder is checked before the file so that an unmounted share or a mistyped folder gets a
    // message of its own, though both cases count as missing.
    if (!QFileInfo(folder).isDir()) {
        r.missing = true;
        r.error = QStringLiteral("%1 is missing (there is no folder %2)")
                      .arg(path, QDir::toNativeSeparators(folder));
        return r;
    }
    // exists() follows links and is false for a dangling one; the isSymLink() test keeps such a
    // link from being called missing and leaves it to read_all.
    if (const QFileInfo info(file); !info.exists() && !info.isSymLink()) {
        r.missing = true;
        r.error = QStringLiteral("%1 is missing").arg(path);
        return r;
    }
    try {
        r.body = durable::read_all(file, max_bytes);
        r.ok = true;
    } catch (const durable::ReadError &e) {
        r.error = QString::fromUtf8(e.what());
    }
    return r;
}

QString version_of(const FwEntry &entry)
{
    return entry.version.isEmpty() ? QStringLiteral("(no version)") : entry.version;
}

} // namespace

Address Address::parse(const QString &setting)
{
    const QString text = setting.trimmed();
    if (text.isEmpty())
        return {};
    // This has to come before QUrl sees the text, which would take the drive letter of "C:/mirror"
    // for a scheme.
    if (!text.contains(QStringLiteral("://")))
        return in_folder(text);
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid())
        return invalid(text, QStringLiteral("is not a valid address"));
    if (scheme == QLatin1String("file")) {
        if (!url.host().isEmpty()
            && url.host().compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0)
            return invalid(text,
                QStringLiteral("names another computer: mount its share and give the folder"));
        return in_folder(url.toLocalFile());
    }
    if (scheme == QLatin1String("http"))
        return invalid(text, QStringLiteral("is plain http://: serve the mirror over https://"));
    if (scheme != QLatin1String("https") || url.host().isEmpty())
        return invalid(
            text, QStringLiteral("is neither an https:// or file:// address nor a folder"));
    // url_of could not carry these along: resolving a file's path against the address drops the
    // query and fragment.
    if (url.hasQuery() || url.hasFragment())
        return invalid(text, QStringLiteral("has a query or fragment: give the mirror's folder"));
    Address a;
    a.kind = Kind::https;
    a.url = url;
    if (!a.url.path().endsWith(QLatin1Char('/')))
        a.url.setPath(a.url.path() + QLatin1Char('/')); // the folder, whatever the slash
    a.shown = loggable_url(a.url);
    return a;
}

// Works on the text alone, without touching the disk. A leading, trailing or doubled slash leaves
// an empty component, so "/fw/a.bin" and "fw//a.bin" are refused, as is "fw/../a.bin";
// "fw/a..b.bin" passes, since only whole components are compared with the dots.
bool is_inside_path(const QString &path)
{
    if (path.isEmpty() || path.size() > MAX_PATH_CHARS)
        return false;
    const QStringList components = path.split(QLatin1Char('/'));
    return std::all_of(components.cbegin(), components.cend(), [](const QString &c) {
        return !c.isEmpty() && c != QLatin1String(".") && c != QLatin1String("..")
            && std::none_of(c.cbegin(), c.cend(), [](QChar ch) {
                   return ch == QLatin1Char('\\') || ch == QLatin1Char(':') || ch.unicode() < 0x20
                       || ch.unicode() == 0x7F;
               });
    });
}

// The time-out, the cancel token and the network settings apply to HTTPS only; a folder read uses
// just the size limit.
Read read(const Address &address, const QString &path, std::chrono::milliseconds timeout,
    qint64 max_bytes, const CancelToken *cancel, const NetworkConfig &network)
{
    if (!is_inside_path(path)) {
        Read r;
        r.error = QStringLiteral("%1 is no path inside the mirror").arg(path);
        return r;
    }
    switch (address.kind) {
    case Address::Kind::https:
        return read_https(address.url, path, timeout, max_bytes, cancel, network);
    case Address::Kind::folder:
        return read_folder(address.folder, path, max_bytes);
    case Address::Kind::none:
    case Address::Kind::invalid:
        break;
    }
    Read r;
    r.error = address.error.isEmpty() ? QStringLiteral("no mirror is set") : address.error;
    return r;
}

// One bad line rejects the whole list. The separator is a space followed by a space or an
// asterisk, the two forms sha256sum writes.
Sums parse_sums(const QByteArray &text)
{
    static const QRegularExpression line_form(QStringLiteral("^([0-9A-Fa-f]{64}) [ *](.+)$"));
    Sums sums;
    int number = 0;
    for (QByteArray line : text.split('\n')) {
        // Counted before empty lines are skipped, so the number in a message is the line's place
        // in the file.
        ++number;
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.isEmpty())
            continue;
        const auto match = line_form.match(QString::fromUtf8(line));
        if (!match.hasMatch() || !is_inside_path(match.captured(2)))
            throw std::runtime_error(QStringLiteral("%1 line %2 is not \"<SHA-256>  <path>\"")
                                         .arg(SUMS_FILE)
                                         .arg(number)
                                         .toStdString());
        // Lower case lets a repeated path with the same digest in other letter case pass as a
        // harmless duplicate, and it is the form ExpectedSha256::matches needs.
        const QString sha256 = match.captured(1).toLower();
        const auto [at, added] = sums.emplace(match.captured(2), sha256);
        if (!added && at->second != sha256)
            throw std::runtime_error(QStringLiteral("%1 line %2 lists %3 a second time, with "
                                                    "another SHA-256")
                                         .arg(SUMS_FILE)
                                         .arg(number)
                                         .arg(match.captured(2))
                                         .toStdString());
    }
    return sums;
}

// Writes the form parse_sums reads, but checks nothing: paths and digests must already be valid
// for the text to be read back.
QByteArray format_sums(const Sums &sums)
{
    QByteArray text;
    for (const auto &[path, sha256] : sums)
        text += sha256.toLatin1() + "  " + path.toUtf8() + '\n';
    return text;
}

nlohmann::ordered_json with_sums(
    const nlohmann::ordered_json &manifest, const Sums &sums, const QString &shown)
{
    if (!manifest.is_object())
        throw std::runtime_error("the mirror's manifest is not a JSON object");
    // The caller's manifest stays as it was; `firmware` points into this copy, so replacing the
    // array there changes the result directly.
    nlohmann::ordered_json out = manifest;
    const auto firmware = out.find("firmware");
    if (firmware == out.end() || !firmware->is_array())
        return out; // the catalogue's own reader says what is wrong with it
    nlohmann::ordered_json kept = nlohmann::ordered_json::array();
    int index = 0;
    for (nlohmann::ordered_json entry : *firmware) {
        // Taken before any entry is dropped, so a warning names the position in the mirror's own
        // array: if entry 0 is refused, the next is still reported as 1.
        const int at = index++;
        if (!entry.is_object()) {
            kept.push_back(std::move(entry));
            continue;
        }
        const FwEntry read = FwEntry::from_json(entry);
        const QString &path = read.download_key;
        const auto refuse = [&](const QString &why) {
            qCWarning(lcCloud, "mirror %s: firmware entry %d (%s): %s; not offered",
                qUtf8Printable(shown), at, qUtf8Printable(version_of(read)), qUtf8Printable(why));
        };
        // An entry without a text "downloadKey" is refused here too, because its path reads as
        // empty.
        if (!is_inside_path(path)) {
            refuse(QStringLiteral("its image path \"%1\" is not inside the mirror").arg(path));
            continue;
        }
        const auto listed = sums.find(path);
        if (listed == sums.end()) {
            refuse(QStringLiteral("%1 lists no SHA-256 of %2").arg(SUMS_FILE, path));
            continue;
        }
        // Its own SHA-256, where it gives one (or a malformed one), must be the listed one.
        if (read.sha256.given() && !read.sha256.matches(listed->second)) {
            refuse(QStringLiteral("its own SHA-256 differs from the one %1 lists for %2")
                       .arg(SUMS_FILE, path));
            continue;
        }
        // An entry that published no digest gains one here, so each object entry kept carries the
        // listed SHA-256 in "sha256". `read` was made earlier and still holds what the entry
        // itself said.
        entry["sha256"] = listed->second.toStdString();
        kept.push_back(std::move(entry));
    }
    *firmware = std::move(kept);
    // When every entry was refused, "firmware" is an empty array rather than an error.
    return out;
}

} // namespace vexa::mirror
