/*
 * Fetches the firmware catalogue and firmware images, from the cloud over HTTPS or from a mirror
 * when one is set, and keeps copies under the home folder. get_manifest and fetch_firmware are
 * shells that turn an exception into an empty result; the work is in _fetch_manifest and
 * _fetch_firmware. The cloud catalogue is asked for first and the cached copy is the fallback,
 * returned together with the fault that made it necessary. Images go the other way round: a cached
 * copy is tried first and used only when its digests match. _fetch_json sorts the outcome of a
 * JSON request into an Attempt, which the two retry loops read to decide whether to go on. One
 * cancel token is shared by the HTTPS requests and the pauses between them.
 */
#include "core/cloud/cloud_sync.h"

#include "core/cloud/ebf.h"
#include "core/display_text.h"
#include "core/local/durable_file.h"
#include "core/local/json_file.h"
#include "core/local/logging.h"
#include "core/local/settings.h"
#include "core/versions.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <algorithm>
#include <stdexcept>

namespace vexa {

namespace {

// The SHA-256 of `image` when the catalogue gives one to compare with (`expected`), else empty:
// entries without it are checked by their MD5 alone and cost no second digest.
constexpr int DESCRIPTION_CHARS = 120;
// Answers and cache files nested deeper than this are refused: writing or walking them
// recursively could exhaust the stack of a background thread.
constexpr qint64 MAX_JSON_ANSWER = json_file::MAX_BYTES;
// Counted in UTF-8 bytes and with the suffix included, because common file systems limit a name to
// 255 bytes rather than characters.
constexpr qsizetype MAX_FILE_NAME_BYTES = 250;
const QString CACHE_DIR = QStringLiteral(".vexatool/cache");
const QString FW_CACHE_DIR = QStringLiteral("firmware");
const QString MANIFEST_CACHE = QStringLiteral("manifest.json");
const QString EBF_SUFFIX = QStringLiteral(".ebf");

// Keeps a query the address already has: with `a=1` in the address and the key `fw/x.bin` the
// query becomes `a=1&key=fw%2Fx.bin`.
QUrl with_key_query(const QString &download_url, const QString &download_key)
{
    QUrl url(download_url);
    // Read in its encoded form, so that escapes already present survive being put back together
    // with the new part.
    QString query = url.query(QUrl::FullyEncoded);
    if (!query.isEmpty())
        query += QLatin1Char('&');
    // Without the encoding, a `&` or `#` inside the key would end the parameter early.
    query += QStringLiteral("key=") + QString::fromLatin1(QUrl::toPercentEncoding(download_key));
    // The text is fully encoded by now; StrictMode takes it as it stands instead of trying to
    // repair it.
    url.setQuery(query, QUrl::StrictMode);
    return url;
}

} // namespace

// The outcome of one JSON request, kept after the retry loop so that the last failure can be
// reported. `description` is the longer text for the log, `reason` the shorter one handed on to
// the caller.
struct CloudSync::Attempt
{
    // Failed is an answer with a status other than 200. Error is no answer at all, or a 200 whose
    // body is not a JSON object; it is the default, so the early returns in _fetch_json need not
    // set it.
    enum class Kind { Ok, Failed, Error };
    Kind kind = Kind::Error;
    int status = 0; // the HTTP status, when the cloud answered
    nlohmann::ordered_json json; // the answer's object, when Ok
    // Kept even when the JSON was read, for the excerpt logged when an answer lacks its "url".
    QByteArray body;
    QString description; // when not Ok
    QString reason; // when not Ok: the kind of fault with its text (HttpsResult::reason)
    ProxyFault proxy_fault = ProxyFault::none; // when the proxy is what failed
    QString proxy; // its "host:port"
    bool futile = false; // a redirect that is never followed

    // A proxy that wants what it was not given, or cannot be used, answers a retry the same;
    // so does a redirect that is never followed.
    bool retry_is_futile() const
    {
        // Other proxy faults are left out on purpose: they are retried like an unreachable host.
        return futile || proxy_fault == ProxyFault::needs_credentials
            || proxy_fault == ProxyFault::credentials_refused
            || proxy_fault == ProxyFault::unusable;
    }
};

// Turns a download key into a file name without suffix, or into an empty text when no acceptable
// name can be made. `fw/V2.10.bin` gives `V2.10`. Folders are dropped, so `a/x.bin` and `b/x.bin`
// share one cache file; the digest check in _read_cached tells their images apart.
QString cache_stem(const QString &download_key)
{
    // Without a slash lastIndexOf gives -1, so mid(0) takes the whole key; a key ending in a slash
    // leaves nothing and is refused below.
    const QString component = download_key.mid(download_key.lastIndexOf(QLatin1Char('/')) + 1);
    const qsizetype dot = component.lastIndexOf(QLatin1Char('.'));
    // Only a real suffix is cut: `.name` (dot at 0) and `name.` (dot at the end) stay whole.
    const QString stem = dot > 0 && dot < component.size() - 1 ? component.left(dot) : component;
    // The stem becomes part of a path, so whatever could lead out of the cache folder is refused:
    // dots that climb, and the backslash and colon that Windows reads as separator and drive mark.
    if (stem.isEmpty() || stem == QStringLiteral(".") || stem.contains(QStringLiteral(".."))
        || stem.contains(QLatin1Char('\\')) || stem.contains(QLatin1Char(':'))
        || (stem + EBF_SUFFIX).toUtf8().size() > MAX_FILE_NAME_BYTES)
        return {};
    // Control characters, DEL included, would also garble the log lines that show the name.
    const bool has_control = std::any_of(stem.cbegin(), stem.cend(),
        [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7F; });
    return has_control ? QString() : stem;
}

// The values are matched by position, so their order must follow the order of CloudConfig's
// fields; several are plain texts that would swap without a compiler error.
CloudConfig CloudConfig::from(const Settings &settings)
{
    return { settings.manifest_url, settings.download_url, settings.app_secret, settings.cache_key,
        settings.timeout_s, settings.mirror_url, { settings.ca_file, settings.proxy } };
}

// Throws when the cache folder cannot be made. An unusable cache key is no error: it only turns
// off the image cache, while the catalogue cache, which is not encrypted, goes on working.
CloudSync::CloudSync(const CloudConfig &config)
    : _manifest_url(config.manifest_url)
    , _download_url(config.download_url)
    , _app_secret(config.app_secret)
    , _timeout(std::max(1, config.timeout_s)) // a zero transfer time-out would wait forever
    , _cache_key(config.cache_key)
    , _network(config.network)
    , _mirror(mirror::Address::parse(config.mirror_url))
    , _cancel(std::make_unique<CancelToken>())
{
    // Must come first: the two paths below are built from it.
    _cache_dir = home_cache_dir();
    _fw_cache_dir = QDir(_cache_dir).filePath(FW_CACHE_DIR);
    _manifest_cache = QDir(_cache_dir).filePath(MANIFEST_CACHE);
    durable::make_folder(_fw_cache_dir); // throws durable::WriteError, a std::runtime_error
    if (!_cache_key_usable())
        qCWarning(lcCloud,
            "image cache disabled: the cache key must be %d bytes, got %d; images are "
            "downloaded every time",
            SETTINGS_CACHE_KEY_SIZE, static_cast<int>(_cache_key.size()));
}

// Acts through the shared token: a request under way and the pause between two attempts both watch
// it.
void CloudSync::cancel()
{
    _cancel->cancel();
}

// Only the JSON requests carry this header; the image download sends none.
HttpHeaders CloudSync::_auth_headers() const
{
    return { { QByteArrayLiteral("Authorization"), "Bearer " + _app_secret.toUtf8() } };
}

// Masks the app secret and the cache key in texts bound for the log or the caller. Error texts and
// answer excerpts come from outside and could repeat what was sent, so new messages built from
// them need to pass through here.
QString CloudSync::_scrub(QString text) const
{
    // The test for empty is needed: QString::replace with an empty search text would insert the
    // mask between all the characters.
    if (!_app_secret.isEmpty())
        text.replace(_app_secret, QLatin1String(display::SECRET_MASK));
    if (!_cache_key.isEmpty())
        text.replace(QString::fromUtf8(_cache_key), QLatin1String(display::SECRET_MASK));
    return text;
}

// Attempts count from 1; after the last one nothing follows, so there is nothing to wait for.
void CloudSync::_pause_after(int attempt) const
{
    if (attempt < ATTEMPTS)
        _cancel->sleep_for(retry_pause); // cut short by cancel()
}

// Makes one request and never retries; the callers loop. `what` names the answer in the message
// for JSON of the wrong shape.
CloudSync::Attempt CloudSync::_fetch_json(const QUrl &url, const char *what) const
{
    Attempt a;
    const HttpsResult r = https_get({ url, _auth_headers(), std::chrono::seconds(_timeout),
        MAX_JSON_ANSWER, _cancel.get(), _network });
    // Returns with status still 0, which _fetch_manifest reads as "no answer came".
    if (!r.replied) {
        a.description = _scrub(r.error);
        a.reason = _scrub(r.reason());
        a.proxy_fault = r.proxy_fault;
        a.proxy = r.proxy;
        a.futile = r.futile;
        return a;
    }
    // Set before the checks below, so an unreadable answer still carries its status 200. That is
    // how _fetch_manifest tells it from an unreachable cloud.
    a.body = r.body;
    a.status = r.status;
    if (r.status != 200) {
        a.kind = Attempt::Kind::Failed;
        a.description = _scrub(QStringLiteral("HTTP %1: %2")
                                   .arg(r.status)
                                   .arg(body_prefix(r.body, DESCRIPTION_CHARS)));
        // The excerpt of the body stays in the description; the reason gives the status alone.
        a.reason = QStringLiteral("HTTP %1").arg(r.status);
        return a;
    }
    try {
        a.json = json_file::parse(r.body);
    } catch (const std::exception &e) {
        a.description = _scrub(QString::fromUtf8(e.what()));
        a.reason = QStringLiteral("unreadable answer: ") + a.description;
        return a;
    }
    // An array or a bare number is valid JSON too, but Ok promises the callers an object.
    if (!a.json.is_object()) {
        a.description = QStringLiteral("%1 is not a JSON object").arg(QLatin1String(what));
        a.reason = a.description;
        return a;
    }
    a.kind = Attempt::Kind::Ok;
    return a;
}

// Tells real settings from the placeholders. `.invalid` is a reserved top-level name that never
// resolves, so `cloud.invalid` counts as not configured, as does an address without a host.
bool is_configured(const QString &manifest_url, const QString &app_secret)
{
    const QString host = QUrl(manifest_url).host();
    return !host.isEmpty() && !host.endsWith(QStringLiteral(".invalid"))
        && host != QStringLiteral("invalid") && !app_secret.startsWith(QStringLiteral("CHANGE-ME"));
}

// A ready-made fault_text wins over the standard text. The reason follows a colon: host `h` and
// reason `timed out` give "the cloud h cannot be reached: timed out". Without a fault the text is
// empty and a reason alone is not shown.
QString ManifestResult::description() const
{
    const QString text
        = fault_text.isEmpty() ? catalogue_fault_text(fault, fault_detail) : fault_text;
    return text.isEmpty() || reason.isEmpty() ? text : text + QStringLiteral(": ") + reason;
}

// What `detail` must hold depends on the fault: a path, a host, an HTTP status or a proxy's
// "host:port".
QString catalogue_fault_text(CatalogueFault fault, const QString &detail)
{
    switch (fault) {
    case CatalogueFault::none:
        // Leads to the empty text at the end, by which description() knows there is nothing to
        // report.
        break;
    case CatalogueFault::not_configured:
        return QStringLiteral("the tool is not configured: its settings (%1) are missing or "
                              "still hold placeholders")
            .arg(detail.isEmpty() ? durable::shown_path(Settings::default_path()) : detail);
    case CatalogueFault::unreachable:
        return QStringLiteral("the cloud %1 cannot be reached").arg(detail);
    case CatalogueFault::cloud_error:
        return QStringLiteral("the cloud answered with an error (HTTP %1)").arg(detail);
    case CatalogueFault::folder_not_writable:
        return QStringLiteral("the folder %1 cannot be written").arg(detail);
    case CatalogueFault::unreadable:
        return QStringLiteral("the cloud's answer could not be read");
    case CatalogueFault::proxy_credentials:
        return QStringLiteral("the proxy %1 needs a user name and password").arg(detail);
    case CatalogueFault::proxy_unreachable:
        return QStringLiteral("the proxy %1 cannot be reached").arg(detail);
    case CatalogueFault::mirror_unreadable:
        return QStringLiteral("the mirror %1 cannot be read").arg(detail);
    }
    return {};
}

// An empty text means the image matches. The MD5 is always compared, as text, so expected_md5 must
// be written the way md5_hex writes it, and an empty one never matches. The SHA-256 is computed
// only when one is expected.
QString digest_mismatch(
    const QByteArray &image, const QString &expected_md5, const ExpectedSha256 &expected_sha256)
{
    if (const QString actual = ebf::md5_hex(image); actual != expected_md5)
        return QStringLiteral("MD5 mismatch: expected=%1 actual=%2").arg(expected_md5, actual);
    if (!expected_sha256.given())
        return {};
    if (const QString actual = ebf::sha256_hex(image); !expected_sha256.matches(actual))
        return QStringLiteral("SHA-256 mismatch: expected=%1 actual=%2")
            .arg(expected_sha256.shown(), actual);
    return {};
}

// An unexpected exception gives a default result; the usual failures come back from
// _fetch_manifest with their fault filled in.
ManifestResult CloudSync::get_manifest() const
{
    try {
        return _fetch_manifest();
    } catch (const std::exception &e) { // out of memory and the like: still never thrown on
        qCCritical(lcCloud, "manifest fetch failed: %s", qUtf8Printable(_scrub(e.what())));
        return {};
    }
}

// Returns a fresh catalogue without a fault, or the cached one with the fault that kept the cloud
// from being used. The fault is set even when there is no cached copy, so an empty catalogue is
// still explained.
ManifestResult CloudSync::_fetch_manifest() const
{
    // A mirror replaces the cloud altogether: none of the steps below run.
    if (_mirror.in_use())
        return _fetch_mirror_manifest();
    if (!is_configured(_manifest_url, _app_secret)) {
        qCWarning(lcCloud, "the cloud settings are missing or still hold placeholders");
        // Loaded before the fault is set, since loading returns a result whose fault is none.
        ManifestResult cached = _load_manifest_cache();
        cached.fault = CatalogueFault::not_configured;
        // The file to put the settings into.
        cached.fault_detail = durable::shown_path(Settings::default_path());
        return cached;
    }
    QString last;
    int last_status = 0;
    Attempt failed;
    int attempts = 0;
    for (int attempt = 1; attempt <= ATTEMPTS; ++attempt) {
        attempts = attempt;
        Attempt a = _fetch_json(QUrl(_manifest_url), "manifest");
        if (a.kind == Attempt::Kind::Ok) {
            // Must stand before the return, which moves the JSON out of the attempt.
            _write_manifest_cache(a.json);
            qCDebug(lcCloud, "manifest fetched from cloud (%d entries)", firmware_count(a.json));
            return { std::move(a.json), false, CatalogueFault::none, {}, {}, {} };
        }
        last = a.description;
        last_status = a.status;
        if (a.kind == Attempt::Kind::Failed)
            qCDebug(lcCloud, "manifest attempt %d/%d failed: %s", attempt, ATTEMPTS,
                qUtf8Printable(last));
        else
            qCDebug(lcCloud, "manifest attempt %d/%d error: %s", attempt, ATTEMPTS,
                qUtf8Printable(last));
        failed = std::move(a);
        // Leaves without the pause; `attempts` then holds the number really made, for the warning
        // below.
        if (failed.retry_is_futile())
            break;
        _pause_after(attempt);
    }
    qCWarning(lcCloud, "manifest unreachable after %d attempt%s: %s", attempts,
        attempts == 1 ? "" : "s", qUtf8Printable(last));
    ManifestResult cached = _load_manifest_cache();
    // Asked first: a failing proxy also leaves the status at 0 and would otherwise be reported as
    // an unreachable cloud.
    if (failed.proxy_fault != ProxyFault::none) {
        cached.fault = failed.proxy_fault == ProxyFault::needs_credentials
                || failed.proxy_fault == ProxyFault::credentials_refused
            ? CatalogueFault::proxy_credentials
            : CatalogueFault::proxy_unreachable;
        cached.fault_detail = failed.proxy;
        // The proxy's own text takes the place of the standard one; `reason` stays empty so that
        // nothing is said twice.
        cached.fault_text = last;
    } else if (last_status == 200) {
        cached.fault = CatalogueFault::unreadable; // it answered, but not a catalogue
        cached.reason = failed.reason;
    } else if (last_status != 0) {
        cached.fault = CatalogueFault::cloud_error; // the detail is the status
        cached.fault_detail = QString::number(last_status);
    } else {
        // Status 0 and no proxy fault: no answer came. Only the host is shown, not the whole
        // address.
        cached.fault = CatalogueFault::unreachable;
        cached.fault_detail = QUrl(_manifest_url).host();
        cached.reason = failed.reason;
    }
    return cached;
}

void CloudSync::_write_manifest_cache(const nlohmann::ordered_json &manifest) const
{
    // What is written must be readable again: indented as the house form when that fits the
    // reader's limit, else compact; a catalogue too large even so leaves the old copy.
    QByteArray text = json_file::dump(manifest);
    // The dump's size is compared with the limit that applies to reading, because a larger file
    // would be refused at the next start.
    if (text.size() > json_file::MAX_BYTES)
        text = json_file::dump_compact(manifest);
    if (text.size() > json_file::MAX_BYTES) {
        qCWarning(lcCloud, "manifest cache not written: %lld bytes are over the limit of %lld",
            static_cast<long long>(text.size()), static_cast<long long>(json_file::MAX_BYTES));
        return;
    }
    // A failed write is only logged: the catalogue just fetched is still returned to the caller.
    try {
        durable::replace(_manifest_cache, text);
    } catch (const std::exception &e) {
        qCWarning(lcCloud, "manifest cache write error: %s", e.what());
    }
}

// A catalogue without "firmware" gives an empty list, while one of the wrong shape throws. A
// single bad entry is skipped with a warning, so it does not hide the others.
FwList installable_entries(const nlohmann::ordered_json &manifest)
{
    if (!manifest.is_object())
        throw std::runtime_error("the manifest is not a JSON object");
    FwList entries;
    const auto firmware = manifest.find("firmware");
    if (firmware == manifest.end())
        return entries;
    if (!firmware->is_array())
        throw std::runtime_error("the manifest member \"firmware\" is not an array");
    int index = 0;
    for (const nlohmann::ordered_json &entry : *firmware) {
        if (!entry.is_object()) {
            qCWarning(lcCloud, "firmware entry %d is not an object; not offered", index);
        } else if (FwEntry read = FwEntry::from_json(entry);
                   !device_writable_version(read.version)) {
            // Logs the version as the catalogue wrote it, not as it was read, so the entry can be
            // found again.
            qCWarning(lcCloud,
                "firmware entry %d: its version %s cannot be written to the device; not offered",
                index, entry.contains("version") ? entry["version"].dump().c_str() : "(none)");
        } else {
            entries.push_back(std::move(read));
        }
        // Counts skipped entries too, so the number in a warning is the entry's position in the
        // array, from 0.
        ++index;
    }
    return entries;
}

// A missing file is the normal state before the first fetch and is not logged. A damaged one gives
// the same empty result, with a warning.
ManifestResult CloudSync::_load_manifest_cache() const
{
    if (!QFileInfo::exists(_manifest_cache))
        return {};
    try {
        nlohmann::ordered_json manifest = json_file::read(_manifest_cache);
        qCDebug(lcCloud, "manifest loaded from cache");
        // The `true` marks the cached copy; a fresh answer in _fetch_manifest carries false.
        return { std::move(manifest), true, CatalogueFault::none, {}, {}, {} };
    } catch (const std::exception &e) {
        qCWarning(lcCloud, "manifest cache corrupt: %s", qUtf8Printable(_scrub(e.what())));
        return {};
    }
}

// For callers that need only the bytes: whether they came from the cache, and why a fetch failed,
// is dropped.
std::optional<QByteArray> CloudSync::get_firmware_bin(const QString &download_key,
    const QString &expected_md5, const ExpectedSha256 &expected_sha256) const
{
    std::optional<FirmwareImage> image
        = fetch_firmware(download_key, expected_md5, expected_sha256);
    if (!image)
        return std::nullopt;
    // The move is written out because a member of a local object is not moved by itself on return.
    return std::move(image->bytes);
}

// An exception caught here is only logged, so a caller cannot count on `why` being filled whenever
// nothing comes back.
std::optional<CloudSync::FirmwareImage> CloudSync::fetch_firmware(const QString &download_key,
    const QString &expected_md5, const ExpectedSha256 &expected_sha256, QString *why) const
{
    try {
        return _fetch_firmware(download_key, expected_md5, expected_sha256, why);
    } catch (const std::exception &e) { // out of memory and the like: still never thrown on
        qCCritical(lcCloud, "firmware fetch failed: %s", qUtf8Printable(_scrub(e.what())));
        return std::nullopt;
    }
}

QString CloudSync::home_cache_dir()
{
    return QDir(durable::home_folder()).filePath(CACHE_DIR);
}

// An empty path means the image is not cached, either for want of a usable key or because the
// download key gives no file name. `fw/V2.10.bin` becomes `V2.10.ebf` in the firmware folder.
QString CloudSync::cached_image_path(const QString &download_key) const
{
    if (!_cache_key_usable())
        return {};
    const QString stem = cache_stem(download_key);
    return stem.isEmpty() ? QString() : QDir(_fw_cache_dir).filePath(stem + EBF_SUFFIX);
}

// Tries the cache, then one source, then stores what it got. The flag in the result is true only
// for an image from the cache.
std::optional<CloudSync::FirmwareImage> CloudSync::_fetch_firmware(const QString &download_key,
    const QString &expected_md5, const ExpectedSha256 &expected_sha256, QString *why) const
{
    // From a mirror, every image is checked against the SHA-256 the mirror lists for it, a
    // cached one too: an entry without one (a catalogue saved from elsewhere) is refused.
    if (_mirror.in_use() && !expected_sha256.given()) {
        _refuse_mirror_image(
            QStringLiteral("lists no SHA-256 of %1 (%2)").arg(download_key, mirror::SUMS_FILE),
            why);
        return std::nullopt;
    }
    const QString path = cached_image_path(download_key);
    // Only the missing file name is reported here; the constructor has already warned about an
    // unusable key.
    if (_cache_key_usable() && path.isEmpty())
        qCWarning(lcCloud, "firmware not cached: no safe file name in download key: %s",
            qUtf8Printable(download_key));
    // A copy that cannot be read or does not match is not deleted: control falls through to a new
    // fetch, whose result replaces it.
    if (!path.isEmpty() && QFileInfo::exists(path))
        if (auto image = _read_cached(path, expected_md5, expected_sha256))
            return FirmwareImage { std::move(*image), true };

    // There is no falling back from the mirror to the cloud or the other way round.
    std::optional<QByteArray> image = _mirror.in_use()
        ? _read_from_mirror(download_key, expected_md5, expected_sha256, why)
        : _download_from_cloud(download_key, expected_md5, expected_sha256, why);
    if (!image)
        return std::nullopt;
    // Failure to store is logged inside and does not cost the caller the image.
    if (!path.isEmpty())
        _write_cached(path, *image);
    return FirmwareImage { std::move(*image), false };
}

// Gives the decrypted image only when it matches what the catalogue expects now. Any failure is a
// warning and an empty result, since the image can be fetched again.
std::optional<QByteArray> CloudSync::_read_cached(
    const QString &path, const QString &expected_md5, const ExpectedSha256 &expected_sha256) const
{
    const QString name = QFileInfo(path).fileName();
    QByteArray image;
    try {
        QFile file;
        if (QString error; !durable::open_for_reading(file, path, &error))
            throw std::runtime_error(error.toStdString());
        // Checked before decrypting, so an oversized file is not worked through first. The bound
        // is twice the limit that applies to a download.
        if (file.size() > MAX_IMAGE * 2)
            throw std::runtime_error(QStringLiteral("%1 is too large (%2 bytes)")
                                         .arg(path)
                                         .arg(file.size())
                                         .toStdString());
        image = ebf::decrypt_from(file, _cache_key);
    } catch (const std::exception &e) {
        qCWarning(lcCloud, "firmware cache read error: %s", e.what());
        return std::nullopt;
    }
    // The digest is taken of the decrypted image, so a file replaced by another image of the same
    // name is noticed here.
    if (ebf::md5_hex(image) != expected_md5) {
        qCWarning(
            lcCloud, "firmware cache MD5 mismatch, will re-download: %s", qUtf8Printable(name));
        return std::nullopt;
    }
    if (expected_sha256.given() && !expected_sha256.matches(ebf::sha256_hex(image))) {
        qCWarning(
            lcCloud, "firmware cache SHA-256 mismatch, will re-download: %s", qUtf8Printable(name));
        return std::nullopt;
    }
    qCDebug(lcCloud, "firmware cache hit: %s", qUtf8Printable(name));
    return image;
}

void CloudSync::_write_cached(const QString &path, const QByteArray &image) const
{
    try {
        // The encrypted form is written straight into the file that durable::replace provides,
        // without a second full copy made here.
        durable::replace(path, [&](QIODevice &file) { ebf::encrypt_to(file, image, _cache_key); });
        qCDebug(lcCloud, "firmware cached: %s", qUtf8Printable(path));
    } catch (const std::exception &e) {
        qCWarning(lcCloud, "firmware cache write error: %s", e.what());
    }
}

// Works in two steps: the cloud is asked, with retries, for the address of the image, then the
// image is downloaded once from there. Only bytes that match the expected digests are returned.
std::optional<QByteArray> CloudSync::_download_from_cloud(const QString &download_key,
    const QString &expected_md5, const ExpectedSha256 &expected_sha256, QString *why) const
{
    // A proxy's own text stands alone; any other fault is named with the step it ended.
    const auto failed = [why](const char *step, ProxyFault proxy_fault, const QString &reason) {
        // The reason is optional; a null `why` skips it.
        if (why)
            *why = proxy_fault != ProxyFault::none
                ? reason
                : QStringLiteral("%1: %2").arg(QLatin1String(step), reason);
    };
    const QUrl address_request = with_key_query(_download_url, download_key);
    QString image_url;
    QString last;
    Attempt last_failed;
    for (int attempt = 1; attempt <= ATTEMPTS; ++attempt) {
        const Attempt a = _fetch_json(address_request, "download address answer");
        if (a.kind == Attempt::Kind::Ok) {
            // A "url" that is missing, empty or not a string counts as a failed attempt and is
            // retried.
            const auto it = a.json.find("url");
            if (it != a.json.end() && it->is_string())
                image_url = QString::fromStdString(it->get<std::string>());
            if (!image_url.isEmpty())
                break;
            last = _scrub(QStringLiteral("response missing 'url' field: ")
                + body_prefix(a.body, DESCRIPTION_CHARS));
            qCDebug(lcCloud, "download URL attempt %d/%d failed: %s", attempt, ATTEMPTS,
                qUtf8Printable(last));
            last_failed = a;
            // An Ok attempt has no reason of its own, so one is supplied for the caller; the
            // excerpt of the body goes to the log only.
            last_failed.reason = QStringLiteral("answer without a \"url\"");
        } else if (a.kind == Attempt::Kind::Failed) {
            last = a.description;
            qCDebug(lcCloud, "download URL attempt %d/%d failed: %s", attempt, ATTEMPTS,
                qUtf8Printable(last));
            last_failed = a;
        } else {
            last = a.description;
            qCDebug(lcCloud, "download URL attempt %d/%d error: %s", attempt, ATTEMPTS,
                qUtf8Printable(last));
            last_failed = a;
            if (a.retry_is_futile())
                break;
        }
        _pause_after(attempt);
    }
    // An address is the sole sign of success here, whichever way the loop ended.
    if (image_url.isEmpty()) {
        qCCritical(lcCloud, "download URL request failed after %d attempts: %s", ATTEMPTS,
            qUtf8Printable(last));
        failed("download address", last_failed.proxy_fault, last_failed.reason);
        return std::nullopt;
    }

    // No headers are sent: the address comes from the cloud's answer and may name another host,
    // which must not receive the app secret. The download has its own time-out and size limit.
    const HttpsResult r
        = https_get({ QUrl(image_url), {}, image_timeout, MAX_IMAGE, _cancel.get(), _network });
    if (!r.replied) {
        qCCritical(lcCloud, "OSS download error: %s", qUtf8Printable(_scrub(r.error)));
        failed("image download", r.proxy_fault, _scrub(r.reason()));
        return std::nullopt;
    }
    if (r.status != 200) {
        qCCritical(
            lcCloud, "OSS download failed: HTTP %s", QByteArray::number(r.status).constData());
        failed("image download", ProxyFault::none, QStringLiteral("HTTP %1").arg(r.status));
        return std::nullopt;
    }
    // Checked before the image leaves this function, so _fetch_firmware does not cache a damaged
    // download.
    if (const QString mismatch = digest_mismatch(r.body, expected_md5, expected_sha256);
        !mismatch.isEmpty()) {
        qCCritical(lcCloud, "%s", qUtf8Printable(mismatch));
        failed("image download", ProxyFault::none, mismatch);
        return std::nullopt;
    }
    qCInfo(lcCloud, "firmware downloaded: %d bytes, MD5 OK%s", static_cast<int>(r.body.size()),
        expected_sha256.given() ? ", SHA-256 OK" : "");
    return r.body;
}

// Counts the array as it stands, including entries that installable_entries would skip: five
// entries with one bad give 5 here and four there. A missing or misshapen member counts as 0.
int CloudSync::firmware_count(const nlohmann::ordered_json &manifest)
{
    const auto it = manifest.find("firmware");
    return it != manifest.end() && it->is_array() ? static_cast<int>(it->size()) : 0;
}

} // namespace vexa
