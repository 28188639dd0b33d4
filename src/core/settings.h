#pragma once
// The application's configuration: the cloud endpoints, the bearer secret, the image-cache
// key, the request time-out, the beta access code and an optional extra CA file for TLS.
// Read from vexatool.json beside the executable, then overridden by the environment variables
// VEXA_MANIFEST_URL, VEXA_DOWNLOAD_URL, VEXA_APP_SECRET, VEXA_CACHE_KEY, VEXA_BETA_CODE and
// VEXA_CA_FILE. No secret is compiled into the binary, logged or shown.

#include <QByteArray>
#include <QString>

namespace vexa {

struct Settings
{
    QString manifest_url;  // FC_MANIFEST_URL
    QString download_url;  // FC_DOWNLOAD_URL
    QString app_secret;    // APP_SECRET
    QByteArray cache_key;  // 16 bytes, AES-128 key of the image cache
    int timeout_s = 20;    // request time-out in whole seconds
    QString beta_code;     // beta access code of the window
    QString ca_file;       // optional extra CA certificate file (PEM), added to the trusted set

    // The settings of this process, read once (file beside the executable, then environment).
    static const Settings &get();
    // Reads the settings anew from `json_path` (may be missing) and the environment.
    static Settings load(const QString &json_path);
    // Replaces the process settings (tests and tools); also re-applies the TLS configuration.
    static void set(const Settings &s);
};

// Installs the TLS configuration (system CAs plus the extra CA file, if any) and the system
// proxy settings for every later request of this process. Called by Settings::get()/set().
void apply_network_settings(const Settings &s);

} // namespace vexa
