#pragma once
// The cloud client: the firmware manifest with retries and a cached fallback, and firmware
// images through an encrypted local cache (.ebf) or the download endpoint and object storage,
// verified by MD5. With a mirror set (mirror.h), the manifest and the images come from the
// mirror instead, without the secret, and every image must match its SHA-256 too; the caches
// and the fallback work as they do with the cloud. Every call blocks its (background) thread
// and never throws; only the constructor can fail, when the cache folder cannot be created.
//
// Files, under the home folder at construction time:
//   ~/.vexatool/cache/manifest.json        the last manifest fetched, in the house JSON form
//   ~/.vexatool/cache/firmware/<stem>.ebf  every image downloaded, encrypted (see ebf.h)
// Tested by tst_cloud_manifest, tst_cloud_firmware and tst_cloud_cancel against the local
// HTTPS server of tests/cloud.

#include "core/cloud/ebf.h"
#include "core/cloud/fw_entry.h"
#include "core/cloud/https_get.h"
#include "core/cloud/mirror.h"
#include "core/local/settings.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

namespace vexa {

// Why the cloud's catalogue could not be had, for a front end to say so: the settings are not
// filled in, the cloud cannot be reached (no network, host not found, connection refused, TLS
// refused), the cloud answered with an error, or the cache folder cannot be written.
enum class CatalogueFault {
    none,
    not_configured,
    unreachable,
    cloud_error,
    folder_not_writable,
    unreadable, // the cloud answered 200, but with nothing that could be read as a catalogue
    proxy_credentials, // the proxy wants a user name and password it was not given
    proxy_unreachable, // the proxy refused, cannot be found, or cannot be used
    mirror_unreadable, // the mirror cannot be read, or holds no catalogue that can be
};

// The entries of a manifest that the tool may offer: objects whose version can be written to
// the device (device_writable_version); every other entry is left out with a warning in the
// log. Throws std::runtime_error when the manifest is not an object or its "firmware" member
// not an array.
FwList installable_entries(const nlohmann::ordered_json &manifest);

struct ManifestResult
{
    std::optional<nlohmann::ordered_json> manifest; // absent: no manifest at all
    bool from_cache = false; // never true with an absent manifest
    // Set whenever the cloud's answer was not had (a cached manifest may still be there):
    // what went wrong, and the host, the HTTP status or the folder it concerns.
    CatalogueFault fault = CatalogueFault::none;
    QString fault_detail; // the proxy's "host:port", the settings file to fill in, or for a
                          // mirror's fault the mirror as Address::shown names it
    // The fault in English where it says more than catalogue_fault_text: a proxy's, with what
    // to do about it.
    QString fault_text;
    // Why a cloud that cannot be reached or read was not: the kind of fault with its text
    // ("TLS failure: ...", "network error: ...", "request timed out (...)"); empty otherwise.
    QString reason;

    // The fault in English, for the command line and the log: fault_text, else
    // catalogue_fault_text's, followed by the reason when there is one; empty for none.
    QString description() const;
};

// Whether settings hold real values rather than the template's placeholders (an address on a
// ".invalid" host, a secret or cache key starting with "CHANGE-ME") or nothing at all.
bool is_configured(const QString &manifest_url, const QString &app_secret);
// A fault in English, for the command line and the log ("the cloud cloud.example.com cannot be
// reached", ...); empty for none.
QString catalogue_fault_text(CatalogueFault fault, const QString &detail);

// Why `image` is not the one a catalogue entry describes ("MD5 mismatch: expected=... actual=...",
// or the same of its SHA-256 when one is expected); empty when it is.
QString digest_mismatch(
    const QByteArray &image, const QString &expected_md5, const ExpectedSha256 &expected_sha256);

// The cache file stem of a download key: its final component without its last suffix. Empty
// when the stem is unfit to be a file name (empty, ".", containing "..", a backslash, a colon
// or a control character); such an image is fetched but not cached.
QString cache_stem(const QString &download_key);

// Everything the client is configured with, handed to it whole: the client reads no settings
// of its own.
struct CloudConfig
{
    QString manifest_url;
    QString download_url;
    QString app_secret;
    QByteArray cache_key; // 16 bytes, or the image cache stays off
    int timeout_s = SETTINGS_DEFAULT_TIMEOUT_S; // whole seconds; values below 1 count as 1
    QString mirror_url; // a mirror read in place of the cloud (mirror.h); empty: the cloud
    NetworkConfig network; // the extra CA trusted and the proxy setting of every request

    // The endpoints, secret, cache key, time-out, mirror, extra CA and proxy of `settings`.
    static CloudConfig from(const Settings &settings);
};

class CloudSync
{
public:
    // Every value from `config`; nothing is read from the application's settings. Throws
    // std::runtime_error when the cache folder cannot be created.
    explicit CloudSync(const CloudConfig &config);

    CloudSync(const CloudSync &) = delete;
    CloudSync &operator=(const CloudSync &) = delete;

    ManifestResult get_manifest() const;
    // The image of `download_key` from the cache, else downloaded (and then cached). It must
    // match `expected_md5` and, when the catalogue gives one, `expected_sha256` (hex): an image
    // that does not is refused like one that cannot be had. Never throws.
    std::optional<QByteArray> get_firmware_bin(const QString &download_key,
        const QString &expected_md5, const ExpectedSha256 &expected_sha256 = {}) const;
    // The same, saying whether the image came from the cache.
    struct FirmwareImage
    {
        QByteArray bytes;
        bool from_cache = false;
    };
    // `why`, when given, receives why the image was not had: what a proxy said; the network
    // fault, TLS failure, time-out or HTTP status of the download address or of the image; the
    // digest that did not match, with the expected and the actual value; or, with a mirror, why
    // the mirror's image was not had or refused, naming the mirror.
    std::optional<FirmwareImage> fetch_firmware(const QString &download_key,
        const QString &expected_md5, const ExpectedSha256 &expected_sha256 = {},
        QString *why = nullptr) const;

    // The mirror read in place of the cloud; Kind::none: the cloud.
    const mirror::Address &mirror() const { return _mirror; }

    // Ends the request under way (on any thread) and makes every later request fail at once,
    // skipping the pauses between attempts. Thread-safe; for closing the application.
    void cancel();

    // .ebf (ebf.h) under the client's cache key. decrypt_ebf_to_bin throws std::runtime_error
    // on malformed input; both throw std::invalid_argument when the key is not 16 bytes.
    QByteArray encrypt_bin_to_ebf(const QByteArray &image) const
    {
        return ebf::encrypt(image, _cache_key);
    }
    QByteArray decrypt_ebf_to_bin(const QByteArray &data) const
    {
        return ebf::decrypt(data, _cache_key);
    }

    // Every request of the catalogue and of a download address is made this many times at
    // most, with a pause after each failed attempt (tests may shorten it).
    static constexpr int ATTEMPTS = 3;
    static constexpr std::chrono::milliseconds RETRY_PAUSE { 1500 };
    std::chrono::milliseconds retry_pause = RETRY_PAUSE;
    // Time-out of the image download (each wait for data); tests may shorten it.
    std::chrono::milliseconds image_timeout { 120000 };

    QString _manifest_url;
    QString _download_url;
    QString _app_secret;
    int _timeout;
    QByteArray _cache_key;
    NetworkConfig _network;

    HttpHeaders _auth_headers() const;
    ManifestResult _load_manifest_cache() const;
    void _write_manifest_cache(const nlohmann::ordered_json &manifest) const;
    std::optional<QByteArray> _download_from_cloud(const QString &download_key,
        const QString &expected_md5, const ExpectedSha256 &expected_sha256 = {},
        QString *why = nullptr) const;

    // The cache folder of the current home folder, where a client made now keeps its cache.
    static QString home_cache_dir();
    // The cache locations chosen at construction.
    QString cache_dir() const { return _cache_dir; }
    QString firmware_cache_dir() const { return _fw_cache_dir; }
    // Where the image of `download_key` is cached; empty when it is not cached at all (no
    // usable cache key, or no safe file name in the key).
    QString cached_image_path(const QString &download_key) const;
    QString manifest_cache_path() const { return _manifest_cache; }

private:
    struct Attempt; // outcome of one request to an endpoint

    // The largest image taken from the cloud or a mirror.
    static constexpr qint64 MAX_IMAGE = 256 * 1024 * 1024;
    static int firmware_count(const nlohmann::ordered_json &manifest);

    bool _cache_key_usable() const { return _cache_key.size() == SETTINGS_CACHE_KEY_SIZE; }

    ManifestResult _fetch_manifest() const;
    ManifestResult _fetch_mirror_manifest() const;
    std::optional<QByteArray> _read_from_mirror(const QString &path, const QString &expected_md5,
        const ExpectedSha256 &expected_sha256, QString *why) const;
    void _refuse_mirror_image(const QString &what, QString *why) const;
    std::optional<FirmwareImage> _fetch_firmware(const QString &download_key,
        const QString &expected_md5, const ExpectedSha256 &expected_sha256, QString *why) const;
    Attempt _fetch_json(const QUrl &url, const char *what) const;
    void _pause_after(int attempt) const;
    QString _scrub(QString text) const;
    std::optional<QByteArray> _read_cached(const QString &path, const QString &expected_md5,
        const ExpectedSha256 &expected_sha256) const;
    void _write_cached(const QString &path, const QByteArray &image) const;

    QString _cache_dir;
    QString _fw_cache_dir;
    QString _manifest_cache;
    mirror::Address _mirror;
    std::unique_ptr<CancelToken> _cancel;
};

} // namespace vexa
