#pragma once
// The application's configuration: the cloud endpoints, the bearer secret, the image-cache
// key, the request time-out, the beta access code, an optional extra CA file for TLS and an
// optional mirror that takes the cloud's place.
// Where a value comes from, first match wins:
//   1. the environment variables VEXA_MANIFEST_URL, VEXA_DOWNLOAD_URL, VEXA_APP_SECRET,
//      VEXA_CACHE_KEY, VEXA_BETA_CODE, VEXA_CA_FILE, VEXA_PROXY and VEXA_MIRROR_URL (set, even
//      empty, overrides the file);
//   2. the administrator's file: on Linux /etc/vexa-firmware-tool/vexatool.json, the package's
//      configuration file; on Windows %ProgramData%\Kestrune\Vexa Firmware Tool\vexatool.json,
//      used only where no one but the administrators can change it (settings_win.cpp);
//   3. vexatool.json beside the executable, read only where the administrator's file does not
//      exist or is not used (a portable install);
//   4. the default: empty, timeout 20.
// No secret is compiled into the binary, logged or shown.
//
// vexatool.json is an object with the optional text members "manifest_url", "download_url",
// "app_secret", "cache_key", "beta_code", "ca_file" (relative to the file's folder), "proxy"
// ("system", the default: the environment as curl reads it, else the desktop's settings;
// "none"; or a proxy's address, see proxy.h), "mirror_url" (a mirror's https:// or file://
// address or folder, relative to the file's folder; empty: the cloud; see mirror.h) and the
// whole number "timeout" (seconds, at least 1). Members starting with "_" are comments.
// A missing file leaves every value empty (timeout 20); a malformed file or member is a
// warning and leaves that value as it was.

#include <QByteArray>
#include <QHash>
#include <QString>

#include <chrono>

namespace vexa {

// The time-out of a cloud request (connection set-up and each wait for data), unless the
// settings give another.
inline constexpr std::chrono::seconds DEFAULT_REQUEST_TIMEOUT { 20 };
inline constexpr int SETTINGS_DEFAULT_TIMEOUT_S
    = static_cast<int>(std::chrono::seconds(DEFAULT_REQUEST_TIMEOUT).count());

// Where one setting's value came from.
struct SettingOrigin
{
    enum class Kind { default_value, file, environment };
    Kind kind = Kind::default_value;
    QString where; // the file's path, or the variable's name

    bool operator==(const SettingOrigin &) const = default;
};

struct Settings
{
    QString manifest_url; // FC_MANIFEST_URL
    QString download_url; // FC_DOWNLOAD_URL
    QString app_secret; // APP_SECRET
    QByteArray cache_key; // 16 bytes, AES-128 key of the image cache
    int timeout_s = SETTINGS_DEFAULT_TIMEOUT_S; // request time-out in whole seconds
    QString beta_code; // beta access code of the window
    QString ca_file; // optional extra CA certificate file (PEM), added to the trusted set
    QString proxy; // "system" (or empty), "none", or a proxy's address
    QString mirror_url; // a mirror read in place of the cloud; empty: the cloud
    // Where each value came from, by its member name in vexatool.json ("manifest_url", ...,
    // "timeout"); load() fills it in, and a member without an entry holds the default.
    QHash<QString, SettingOrigin> origins;

    // The settings of this process, read once, in the order above: a copy of its own, which a
    // later set() leaves as it is (the values share their storage until one is changed).
    static Settings get();
    // Reads the settings anew from `json_path` (may be missing) and the environment.
    static Settings load(const QString &json_path);
    // Replaces the process settings (tests and tools): later get()s return the new values;
    // what an earlier get() returned, and a cloud client made from it, keep the old ones.
    static void set(const Settings &s);

    // The settings file the process reads.
    static QString default_path();
    // The administrator's file (on Linux /etc/vexa-firmware-tool/vexatool.json, under
    // VEXA_SYSTEM_ROOT when set; on Windows in the machine's ProgramData, with backslashes), and
    // the file beside the program; default_path() is the first that exists and may be used.
    static QString system_path();
    static QString beside_program_path();
    // Why the administrator's file, which exists, is not used (on Windows: someone other than
    // the administrators could change it); empty when it is used or absent.
    static QString system_path_problem();
    // The lines of --help that say where the settings come from, with this platform's places.
    static QString order_help();
    // True when cache_key can key the image cache (exactly 16 bytes).
    bool cache_key_usable() const;
    // Where the value of `member` (its name in vexatool.json) came from.
    SettingOrigin origin(const QString &member) const;
};

inline constexpr int SETTINGS_CACHE_KEY_SIZE = 16;

} // namespace vexa
