#pragma once
// The cloud client: the firmware manifest with retries and a cached fallback, and firmware
// images through an encrypted local cache (.ebf) or the download endpoint and object storage,
// verified by MD5. Every call blocks its (background) thread and never throws; only the
// constructor can fail, when the cache folder cannot be created.

#include "core/fw_entry.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <optional>

namespace vexa {

struct ManifestResult
{
    std::optional<nlohmann::ordered_json> manifest; // absent: no manifest at all
    bool from_cache = false;                        // never true with an absent manifest
};

// .ebf: Base64 of the AES-128-ECB cipher text of the PKCS#7-padded image, under the cache key
// of the settings. decrypt_ebf_to_bin throws std::runtime_error on malformed input.
QByteArray encrypt_bin_to_ebf(const QByteArray &image);
QByteArray decrypt_ebf_to_bin(const QByteArray &data);

class CloudSync
{
public:
    struct Options
    {
        std::optional<QString> download_url; // default FC_DOWNLOAD_URL
        int timeout = 20;                     // whole seconds
    };

    // Every setting from the application's settings (Settings::get()).
    CloudSync();
    // Throws std::runtime_error when the cache folder cannot be created.
    explicit CloudSync(QString manifest_url, std::optional<QString> app_secret = std::nullopt,
                       Options options = {});

    ManifestResult get_manifest() const;
    std::optional<QByteArray> get_firmware_bin(const QString &download_key,
                                               const QString &expected_md5) const;

    static QByteArray encrypt_bin_to_ebf(const QByteArray &image)
    {
        return vexa::encrypt_bin_to_ebf(image);
    }
    static QByteArray decrypt_ebf_to_bin(const QByteArray &data)
    {
        return vexa::decrypt_ebf_to_bin(data);
    }

    // Pause after a failed attempt (1.5 s); tests may shorten it.
    std::chrono::milliseconds retry_pause{1500};

    QString _manifest_url;
    QString _download_url;
    QString _app_secret;
    int _timeout;
};

} // namespace vexa
