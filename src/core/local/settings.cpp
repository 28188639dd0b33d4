/*
 * Builds the settings from one JSON file and the environment, and keeps one copy for the process.
 * load() starts from the defaults, then applies read_file() and read_environment() in that order,
 * so the environment wins; both note in origins where a value came from. get() fills the shared
 * copy on first use and set() replaces it, both under the same mutex. A bad member costs only that
 * member, while an unreadable or malformed file costs all the file's values; the environment is
 * read either way.
 */
#include "core/local/settings.h"

#include "core/local/settings_platform.h"

#include "core/local/json_file.h"
#include "core/local/logging.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <mutex>
#include <stdexcept>

namespace vexa {

namespace {

constexpr auto SETTINGS_FILE_NAME = "vexatool.json";

// Ties a member's JSON name and its environment variable to the Settings field they fill, so that
// both readers can loop over one table.
struct TextMember
{
    const char *json_name;
    const char *env_name;
    QString Settings::*field;
};

// Only QString fields fit here; cache_key is a QByteArray and the time-out an int, so both are
// handled apart. A row added here is read from the file and the environment at once, but
// order_help() lists the variables in a text of its own.
const TextMember TEXT_MEMBERS[] = {
    { "manifest_url", "VEXA_MANIFEST_URL", &Settings::manifest_url },
    { "download_url", "VEXA_DOWNLOAD_URL", &Settings::download_url },
    { "app_secret", "VEXA_APP_SECRET", &Settings::app_secret },
    { "beta_code", "VEXA_BETA_CODE", &Settings::beta_code },
    { "ca_file", "VEXA_CA_FILE", &Settings::ca_file },
    { "proxy", "VEXA_PROXY", &Settings::proxy },
    { "mirror_url", "VEXA_MIRROR_URL", &Settings::mirror_url },
};
constexpr auto CACHE_KEY_MEMBER = "cache_key";
constexpr auto CACHE_KEY_ENV = "VEXA_CACHE_KEY";
constexpr auto TIMEOUT_MEMBER = "timeout";

// nlohmann's parse errors quote the text read last, which may be part of a secret: keep the
// position, drop the quote.
QString parse_error_without_text(const std::exception &e)
{
    QString text = QString::fromUtf8(e.what());
    // An error ending in "; last read: '...'" is cut just before the semicolon; a text without
    // that mark is kept whole.
    const qsizetype cut = text.indexOf(QStringLiteral("; last read"));
    if (cut >= 0)
        text.truncate(cut);
    return text;
}

void warn_member(const QString &path, const char *member, const char *expected)
{
    qCWarning(lcCloud, "settings file %s: member \"%s\" ignored, expected %s", qUtf8Printable(path),
        member, expected);
}

// Each early return leaves `s` untouched. A missing file is silent, since the settings file is
// optional; one that exists but cannot be used is warned about.
void read_file(const QString &path, Settings &s)
{
    QFile file(path);
    if (!file.exists())
        return;
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcCloud, "settings file %s unreadable: %s", qUtf8Printable(path),
            qUtf8Printable(file.errorString()));
        return;
    }
    nlohmann::ordered_json root;
    try {
        // The parser throws on malformed text, so nothing has been stored in `s` when the file is
        // given up.
        root = json_file::parse(file.readAll());
    } catch (const std::exception &e) {
        qCWarning(lcCloud, "settings file %s ignored: %s", qUtf8Printable(path),
            qUtf8Printable(parse_error_without_text(e)));
        return;
    }
    if (!root.is_object()) {
        qCWarning(lcCloud, "settings file %s ignored: not a JSON object", qUtf8Printable(path));
        return;
    }
    const SettingOrigin from_file { SettingOrigin::Kind::file, path };
    for (const TextMember &m : TEXT_MEMBERS) {
        const auto it = root.find(m.json_name);
        if (it == root.end())
            continue;
        if (!it->is_string()) {
            warn_member(path, m.json_name, "text");
            continue;
        }
        // An empty text counts as given: it is stored and its origin is the file, not the default.
        s.*m.field = QString::fromStdString(it->get<std::string>());
        s.origins.insert(QLatin1String(m.json_name), from_file);
    }
    if (const auto it = root.find(CACHE_KEY_MEMBER); it != root.end()) {
        if (it->is_string()) {
            s.cache_key = QByteArray::fromStdString(it->get<std::string>());
            s.origins.insert(QLatin1String(CACHE_KEY_MEMBER), from_file);
        } else {
            warn_member(path, CACHE_KEY_MEMBER, "text");
        }
    }
    if (const auto it = root.find(TIMEOUT_MEMBER); it != root.end()) {
        // The type is tested before the value is read as a number. 1 and 3600 are accepted; 0,
        // 3601, 20.5 and "20" are warned about and leave the time-out as it was.
        if (it->is_number_integer() && it->get<long long>() >= 1 && it->get<long long>() <= 3600) {
            s.timeout_s = static_cast<int>(it->get<long long>());
            s.origins.insert(QLatin1String(TIMEOUT_MEMBER), from_file);
        } else {
            warn_member(path, TIMEOUT_MEMBER, "whole seconds from 1 to 3600");
        }
    }
    // Relative to the settings file, not the current folder: "ca.pem" named in
    // /opt/tool/vexatool.json becomes /opt/tool/ca.pem, and an absolute path stays as it is. This
    // runs before read_environment(), so a path from VEXA_CA_FILE or VEXA_MIRROR_URL is not
    // changed here.
    if (!s.ca_file.isEmpty())
        s.ca_file = QFileInfo(QFileInfo(path).absoluteDir(), s.ca_file).absoluteFilePath();
    // A mirror given as a folder is found where the file says, as the CA file is; an address
    // (https://, file://) stays as written.
    if (!s.mirror_url.isEmpty() && !s.mirror_url.contains(QStringLiteral("://")))
        s.mirror_url = QFileInfo(QFileInfo(path).absoluteDir(), s.mirror_url).absoluteFilePath();
}

// Overwrites both the value and the origin that read_file() left. The time-out has no variable, so
// it comes from the file or the default.
void read_environment(Settings &s)
{
    const auto from_environment = [](const char *name) {
        return SettingOrigin { SettingOrigin::Kind::environment, QLatin1String(name) };
    };
    for (const TextMember &m : TEXT_MEMBERS) {
        // Asks whether the variable is set, not whether it holds text, so an empty one clears the
        // file's value.
        if (qEnvironmentVariableIsSet(m.env_name)) {
            s.*m.field = qEnvironmentVariable(m.env_name);
            s.origins.insert(QLatin1String(m.json_name), from_environment(m.env_name));
        }
    }
    if (qEnvironmentVariableIsSet(CACHE_KEY_ENV)) {
        s.cache_key = qEnvironmentVariable(CACHE_KEY_ENV).toUtf8();
        s.origins.insert(QLatin1String(CACHE_KEY_MEMBER), from_environment(CACHE_KEY_ENV));
    }
}

// The mutex guards both other fields; `loaded` tells settings not yet read from settings that are
// all defaults.
struct ProcessSettings
{
    std::mutex mutex;
    bool loaded = false;
    Settings settings;
};

ProcessSettings &process_settings()
{
    static ProcessSettings instance;
    return instance;
}

} // namespace

bool Settings::cache_key_usable() const
{
    // Only the length is tested. A key of another length is still stored by load(), so callers
    // have to ask here before using it.
    return cache_key.size() == SETTINGS_CACHE_KEY_SIZE;
}

SettingOrigin Settings::origin(const QString &member) const
{
    // A member without an entry gives a default-constructed SettingOrigin, whose kind is
    // default_value and whose `where` is empty.
    return origins.value(member);
}

QString Settings::default_path()
{
    // The administrator's file wins where it may be trusted; a portable install keeps its file
    // beside the program.
    if (const QString system = system_path();
        !system.isEmpty() && QFileInfo(system).isFile() && system_path_problem().isEmpty())
        return system;
    return beside_program_path();
}

QString Settings::order_help()
{
    return QStringLiteral(
               "Settings (cloud endpoints, secret, cache key, beta code, mirror), first match "
               "wins:\n"
               "  1. the environment variables VEXA_MANIFEST_URL, VEXA_DOWNLOAD_URL, "
               "VEXA_APP_SECRET,\n"
               "     VEXA_CACHE_KEY, VEXA_BETA_CODE, VEXA_CA_FILE, VEXA_PROXY, VEXA_MIRROR_URL\n")
        + settings_platform::system_files_help()
        + QStringLiteral(
            "vexactl diagnose shows where each value came from. With mirror_url set (an https://\n"
            "or file:// address or a folder), the catalogue and images come from that mirror,\n"
            "which `vexactl mirror DIR` writes, instead of the cloud; no secret is needed.\n");
}

QString Settings::beside_program_path()
{
    QString dir;
    // applicationDirPath() needs an application object, so without one the platform is asked; the
    // current folder is the last resort when neither gives a path.
    if (QCoreApplication::instance())
        dir = QCoreApplication::applicationDirPath();
    else
        dir = settings_platform::program_folder();
    if (dir.isEmpty())
        dir = QDir::currentPath();
    return QDir::toNativeSeparators(QDir(dir).filePath(QString::fromLatin1(SETTINGS_FILE_NAME)));
}

Settings Settings::load(const QString &json_path)
{
    Settings s;
    if (!json_path.isEmpty())
        read_file(json_path, s);
    read_environment(s);
    return s;
}

// The process settings, read on first use; the caller holds the mutex.
static const Settings &loaded_settings(ProcessSettings &p)
{
    // std::mutex is not recursive, so nothing called from here, a message handler for the warning
    // included, may call get() or set().
    if (!p.loaded) {
        if (const QString problem = Settings::system_path_problem(); !problem.isEmpty())
            qCWarning(lcCloud, "%s", qUtf8Printable(problem));
        p.settings = Settings::load(Settings::default_path());
        p.loaded = true;
    }
    return p.settings;
}

Settings Settings::get()
{
    ProcessSettings &p = process_settings();
    std::lock_guard lock(p.mutex);
    // The return value is copied while the lock is still held, so a set() on another thread cannot
    // change it halfway.
    return loaded_settings(p);
}

void Settings::set(const Settings &s)
{
    ProcessSettings &p = process_settings();
    std::lock_guard lock(p.mutex);
    p.settings = s;
    // Without this, a set() before the first get() would be overwritten when that get() loaded the
    // file.
    p.loaded = true;
}

} // namespace vexa
