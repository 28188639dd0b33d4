/*
 * Gathers the diagnostic report as a list of lines and joins them into one text at the end. The
 * header comes first, then the adapters handed in by the caller, the settings, the tail of the
 * update history and the tail of the log. Small helpers turn single values into text, and the app
 * secret, cache key and beta code pass through the masking one before they reach the list. The
 * settings are collected inside a try block, so a failure there costs the rest of that section and
 * not the report.
 */
#include "core/diagnostics.h"

#include "core/cloud/https_get.h"
#include "core/cloud/mirror.h"
#include "core/cloud/proxy.h"
#include "core/display_text.h"
#include "core/local/history.h"
#include "core/local/logging.h"
#include "core/local/settings.h"
#include "core/operations.h"
#include "version.h"

#include <QDateTime>
#include <QDir>
#include <QStringList>
#include <QSysInfo>

#include <hidapi.h>
#include <openssl/crypto.h>

namespace vexa::diagnostics {

namespace {

// An address as the report shows it: user name, password and query (a token) masked, as the
// secrets are.
QString shown_url(const QString &url)
{
    // An empty address stays empty here, so that shown() can print it as (empty).
    return url.isEmpty() ? QString() : loggable_url(QUrl(url));
}

// The "proxy" setting as the report shows it: an address with its user name and password
// masked, "system" and "none" as they stand.
QString masked_proxy(const QString &setting)
{
    // Without an @ there is no user name or password part to hide; "system" and "none" leave here
    // too.
    if (!setting.contains(QLatin1Char('@')))
        return setting;
    const qsizetype scheme = setting.indexOf(QStringLiteral("://"));
    return (scheme < 0 ? QString() : setting.left(scheme + 3))
        + QString::fromLatin1(display::SECRET_MASK)
        + setting.mid(setting.lastIndexOf(QLatin1Char('@')));
}

QString masked(const QString &secret)
{
    // The mask is the same for any secret that is set, so neither its length nor its characters
    // show, while a missing one can still be told apart.
    return secret.isEmpty() ? QStringLiteral("(empty)") : QString::fromLatin1(display::SECRET_MASK);
}

QString shown(const QString &text)
{
    return text.isEmpty() ? QStringLiteral("(empty)") : text;
}

QString boot_mode_text(int mode)
{
    // Negative covers the -1 that Adapter::boot_mode starts with. A known mode keeps its number
    // beside the label.
    return mode < 0 ? QStringLiteral("unknown")
                    : QStringLiteral("%1 (%2)").arg(mode).arg(ops::boot_mode_label(mode));
}

// "  (from ...)" after a setting's value: the environment variable, the file, or the default.
QString origin_text(const SettingOrigin &origin)
{
    switch (origin.kind) {
    case SettingOrigin::Kind::environment:
        return QStringLiteral("  (from the environment: %1)").arg(origin.where);
    case SettingOrigin::Kind::file:
        return QStringLiteral("  (from %1)").arg(origin.where);
    case SettingOrigin::Kind::default_value:
        // Leaves the switch for the shared return below, which also answers for a kind that
        // matches no case.
        break;
    }
    return QStringLiteral("  (default)");
}

void section(QStringList &out, const QString &title)
{
    // The empty string becomes a blank line that sets the section off from the one before.
    out << QString() << QStringLiteral("== %1 ==").arg(title);
}

} // namespace

QString report(const std::vector<Adapter> &adapters, const QString &adapters_note)
{
    QStringList out;
    // The creation time is in UTC, so reports from different time zones compare directly. Qt
    // appears twice because the library loaded at run time can differ from the headers used for
    // the build; the hidapi version comes from its header alone, the OpenSSL one from the library
    // in use.
    out << QStringLiteral("Vexa Firmware Tool diagnostic report")
        << QStringLiteral("created: %1").arg(QDateTime::currentDateTimeUtc().toString(Qt::ISODate))
        << QStringLiteral("tool: %1").arg(QString::fromLatin1(APP_VERSION))
        << QStringLiteral("system: %1; kernel %2 %3; %4")
               .arg(QSysInfo::prettyProductName(), QSysInfo::kernelType(),
                   QSysInfo::kernelVersion(), QSysInfo::currentCpuArchitecture())
        << QStringLiteral("Qt: %1 (built with %2)")
               .arg(QString::fromLatin1(qVersion()), QStringLiteral(QT_VERSION_STR))
        << QStringLiteral("hidapi: %1 (built with)").arg(QStringLiteral(HID_API_VERSION_STR))
        << QStringLiteral("OpenSSL: %1").arg(QString::fromLatin1(OpenSSL_version(OPENSSL_VERSION)));

    section(out, QStringLiteral("adapters"));
    if (!adapters_note.isEmpty())
        out << adapters_note;
    else if (adapters.empty())
        out << QStringLiteral("none attached");
    for (const Adapter &a : adapters) {
        // The repair state wins over the version: an adapter that needs repair shows no version
        // even if the field is filled. Only otherwise does an empty version read as unknown.
        out << QStringLiteral("serial %1  firmware %2  boot mode %3")
                   .arg(a.serial.isEmpty() ? QStringLiteral("(none)") : a.serial,
                       a.needs_repair            ? QStringLiteral("(needs repair)")
                           : a.version.isEmpty() ? QStringLiteral("(unknown)")
                                                 : a.version,
                       boot_mode_text(a.boot_mode));
    }

    section(out, QStringLiteral("settings"));
    // Lines added before an exception stay in the report, and the history and log sections still
    // follow.
    try {
        const Settings s = Settings::get();
        // One line per value, named as in vexatool.json, with where the value came from.
        const auto line
            = [&](const char *member, const QString &value, const char *label = nullptr) {
                  // All three texts go into a single arg() call, which substitutes in one pass, so
                  // a value holding something like %20 is not taken for a place marker. The origin
                  // is looked up by member even when label replaces the printed name.
                  out << QStringLiteral("%1: %2%3")
                             .arg(QLatin1String(label ? label : member), value,
                                 origin_text(s.origin(QLatin1String(member))));
              };
        out << QStringLiteral("order: VEXA_* variables, then %1, then (only without that file) %2")
                   .arg(Settings::system_path(), Settings::beside_program_path());
        if (const QString problem = Settings::system_path_problem(); !problem.isEmpty())
            out << problem;
        line("manifest_url", shown(shown_url(s.manifest_url)));
        line("download_url", shown(shown_url(s.download_url)));
        line("app_secret", masked(s.app_secret));
        line("cache_key", masked(QString::fromLatin1(s.cache_key)));
        line("beta_code", masked(s.beta_code));
        // The origin is found under "timeout" but the line reads "timeout_s", for example
        // "timeout_s: 20  (default)".
        line("timeout", QString::number(s.timeout_s), "timeout_s");
        line("ca_file",
            s.ca_file.isEmpty() ? QStringLiteral("(none)") : QDir::toNativeSeparators(s.ca_file));
        line("proxy", shown(s.proxy.isEmpty() ? QStringLiteral("system") : masked_proxy(s.proxy)));
        // Parsed once, then used for the address line, the catalogue source and the choice of
        // proxy below. The variable shares its name with the namespace; mirror::Address still
        // resolves, since a name before :: is looked up only among namespaces and types.
        const mirror::Address mirror = mirror::Address::parse(s.mirror_url);
        line("mirror_url", mirror.in_use() ? mirror.shown : QStringLiteral("(none)"));
        // Where the catalogue and the images come from.
        switch (mirror.kind) {
        case mirror::Address::Kind::none:
            out << QStringLiteral("catalogue source: the cloud %1")
                       .arg(shown(QUrl(s.manifest_url).host()));
            break;
        case mirror::Address::Kind::https:
        case mirror::Address::Kind::folder:
            out << QStringLiteral("catalogue source: the mirror %1 (no secret is sent)")
                       .arg(mirror.shown);
            break;
        case mirror::Address::Kind::invalid:
            out << QStringLiteral("catalogue source: none, %1").arg(mirror.error);
            break;
        }
        // The proxy the requests take, and where that came from.
        out << QStringLiteral("proxy in use: %1")
                   .arg(mirror.kind == mirror::Address::Kind::folder
                           ? QStringLiteral("none (the mirror is a folder)")
                           : proxy::for_url(mirror.kind == mirror::Address::Kind::https
                                   ? mirror.url
                                   : QUrl(s.manifest_url),
                               s.proxy)
                                 .description());
    } catch (const std::exception &e) {
        out << QStringLiteral("not readable: %1").arg(QString::fromUtf8(e.what()));
    }

    section(out, QStringLiteral("update history (last %1)").arg(HISTORY_ENTRIES));
    const std::vector<history::Entry> entries = history::read();
    if (entries.empty())
        out << QStringLiteral("no entries");
    // Index of the first entry to print: 13 entries start at 13 - 10 = 3, while 4 entries start at
    // 0. The sizes are unsigned, so subtracting without the comparison would wrap round for a
    // short history.
    const std::size_t first
        = entries.size() > HISTORY_ENTRIES ? entries.size() - HISTORY_ENTRIES : 0;
    // dump() without an indent writes each entry as one line of JSON, and json_safe() keeps it
    // valid JSON.
    for (std::size_t i = first; i < entries.size(); ++i)
        out << QString::fromStdString(display::json_safe(history::to_json(entries[i]).dump()));

    section(out, QStringLiteral("log (last %1 lines)").arg(LOG_LINES));
    const QStringList lines = logging::last_log_lines(LOG_LINES);
    if (lines.isEmpty())
        out << QStringLiteral("no log file");
    // The default single-line mode shows control characters escaped, so a log line cannot break
    // into two in the report.
    for (const QString &line : lines)
        out << display::safe(line); // the file may have been written by another hand

    return out.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

} // namespace vexa::diagnostics
