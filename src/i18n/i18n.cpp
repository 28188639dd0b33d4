#include "i18n/i18n.h"

#include "core/local/durable_file.h"
#include "core/local/json_file.h"
#include "core/local/logging.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace vexa::i18n {

namespace {

using Table = QHash<QString, QString>;

constexpr QLatin1StringView FALLBACK_LANG("en-US");
constexpr char LANGUAGE_MEMBER[] = "language";
constexpr QLatin1StringView SETTINGS_DIR("/.vexatool");
constexpr QLatin1StringView SETTINGS_NAME("settings.json");
// Where a settings file that no longer parses is kept before it is replaced, so that a user can
// still repair what it held.
constexpr QLatin1StringView UNREADABLE_SUFFIX(".bak");

struct State
{
    QHash<QString, Table> translations;
    QString current_lang = FALLBACK_LANG;
};

State &state()
{
    static State s;
    return s;
}

QString settings_dir()
{
    return durable::home_folder() + SETTINGS_DIR;
}

// The text of `key` in one language's table, or null when the language or the key is missing.
const QString *find_text(const QString &lang, const QString &key)
{
    const auto &translations = state().translations;
    const auto table = translations.constFind(lang);
    if (table == translations.constEnd())
        return nullptr;
    const auto text = table->constFind(key);
    return text == table->constEnd() ? nullptr : &*text;
}

// Fills the {name} placeholders of `text` from `values` in one pass (a value is inserted as it
// is, never read as a template itself) and turns "{{" and "}}" into single braces. No result
// when the text is not a well-formed template (a lone brace, an empty or unterminated name) or
// names a value that was not given.
std::optional<QString> substitute(const QString &text, const Values &values)
{
    const QChar open(u'{');
    const QChar close(u'}');
    QString out;
    out.reserve(text.size());
    const qsizetype n = text.size();
    qsizetype i = 0;
    while (i < n) {
        const QChar c = text.at(i);
        const bool doubled = i + 1 < n && text.at(i + 1) == c;
        if (c == open && doubled) {
            out += open;
            i += 2;
        } else if (c == close && doubled) {
            out += close;
            i += 2;
        } else if (c == close) {
            return std::nullopt;
        } else if (c == open) {
            const qsizetype end = text.indexOf(close, i + 1);
            if (end < 0)
                return std::nullopt;
            const QStringView name = QStringView(text).sliced(i + 1, end - i - 1);
            if (name.isEmpty() || name.contains(open))
                return std::nullopt;
            const auto value = values.constFind(name.toString());
            if (value == values.constEnd())
                return std::nullopt;
            out += *value;
            i = end + 1;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

// One language's table from its catalogue member; members that are not texts are skipped.
Table read_table(const QString &lang, const nlohmann::ordered_json &member)
{
    Table table;
    for (const auto &[key, text] : member.items()) {
        const QString qkey = QString::fromStdString(key);
        if (!text.is_string()) {
            qCWarning(lcI18n, "translations.json: \"%s\" of \"%s\" is not a text; ignored",
                qUtf8Printable(qkey), qUtf8Printable(lang));
            continue;
        }
        table.insert(qkey, QString::fromStdString(text.get<std::string>()));
    }
    return table;
}

void warn_read_failed(const QString &reason)
{
    qCWarning(lcI18n, "settings.json 读取失败: %s", qUtf8Printable(reason));
}

void warn_write_failed(const QString &reason)
{
    qCWarning(lcI18n, "settings.json 写入失败: %s", qUtf8Printable(reason));
}

// Reads the existing settings object for a rewrite. An absent file gives an empty object. A
// file that cannot be read gives nothing, so that it is not replaced by a file that lacks its
// members. A file that does not parse is kept beside it before it gives way to an empty object.
std::optional<nlohmann::ordered_json> settings_for_rewrite(const QString &path)
{
    auto empty = nlohmann::ordered_json::object();
    if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink())
        return empty;
    QByteArray bytes;
    try {
        // Past the reader's limit too, so that an oversized file is kept like a broken one.
        bytes = durable::read_all(path, 4 * json_file::MAX_BYTES);
    } catch (const durable::ReadError &e) {
        warn_write_failed(QStringLiteral("%1; left unchanged").arg(QString::fromUtf8(e.what())));
        return std::nullopt;
    }
    try {
        return json_file::parse(bytes);
    } catch (const std::exception &parse_error) {
        const QString kept = path + UNREADABLE_SUFFIX;
        try {
            durable::replace(kept, bytes);
        } catch (const std::exception &e) {
            warn_write_failed(
                QStringLiteral("%1 does not parse (%2) and could not be kept: %3; "
                               "left unchanged")
                    .arg(path, QString::fromUtf8(parse_error.what()), QString::fromUtf8(e.what())));
            return std::nullopt;
        }
        warn_read_failed(QStringLiteral("%1; the unreadable file is kept as %2")
                             .arg(QString::fromUtf8(parse_error.what()), kept));
        return empty;
    }
}

} // namespace

QString t(const QString &key, const Values &values)
{
    const QString *text = find_text(state().current_lang, key);
    if (!text)
        text = find_text(FALLBACK_LANG, key);
    // A key that no catalogue holds is its own text, filled in like any other.
    const QString &found = text ? *text : key;
    if (values.isEmpty())
        return found;
    return substitute(found, values).value_or(found);
}

void set_language(const QString &code)
{
    if (!is_language_code(code))
        return;
    state().current_lang = code;
    _save_settings();
    emit i18n_signals().language_changed(code);
}

bool is_language_code(const QString &code)
{
    return std::any_of(LANGUAGES.begin(), LANGUAGES.end(),
        [&code](const Language &lang) { return code == QLatin1StringView(lang.code); });
}

bool use_language(const QString &code)
{
    if (!is_language_code(code))
        return false;
    state().current_lang = code;
    return true;
}

QString current_language()
{
    return state().current_lang;
}

int lang_index(const QString &code)
{
    for (std::size_t i = 0; i < LANGUAGES.size(); ++i)
        if (code == QLatin1StringView(LANGUAGES[i].code))
            return static_cast<int>(i);
    return 0;
}

I18nSignals &i18n_signals()
{
    static I18nSignals signals_object;
    return signals_object;
}

void load()
{
    _load_translations();
    _load_settings();
}

void _load_translations(const QString &path)
{
    auto &translations = state().translations;
    translations.clear();
    nlohmann::ordered_json catalogue;
    try {
        catalogue = json_file::read(path);
        if (!catalogue.is_object())
            throw std::runtime_error(
                "the top level of " + path.toStdString() + " is not a JSON object");
    } catch (const std::exception &e) {
        qCCritical(lcI18n, "translations.json 加载失败: %s", e.what());
        return;
    }
    for (const auto &[code, member] : catalogue.items()) {
        const QString lang = QString::fromStdString(code);
        if (!member.is_object()) {
            qCWarning(lcI18n, "translations.json: \"%s\" is not a JSON object; ignored",
                qUtf8Printable(lang));
            continue;
        }
        translations.insert(lang, read_table(lang, member));
    }
    qCDebug(lcI18n, "translations loaded: %d languages", static_cast<int>(catalogue.size()));
}

void _load_settings()
{
    auto &current = state().current_lang;
    current = FALLBACK_LANG;
    const QString path = _settings_file();
    if (!QFileInfo::exists(path))
        return;
    try {
        const auto settings = json_file::read(path);
        if (!settings.is_object())
            throw std::runtime_error("the top level is not a JSON object");
        QString code = FALLBACK_LANG;
        if (const auto member = settings.find(LANGUAGE_MEMBER); member != settings.end()) {
            if (!member->is_string())
                throw std::runtime_error("the member \"language\" is not a text");
            code = QString::fromStdString(member->get<std::string>());
        }
        if (is_language_code(code))
            current = code;
    } catch (const std::exception &e) {
        warn_read_failed(QString::fromUtf8(e.what()));
    }
}

void _save_settings()
{
    const QString dir = settings_dir();
    try {
        durable::make_folder(dir);
    } catch (const durable::WriteError &e) {
        warn_write_failed(QString::fromUtf8(e.what()));
        return;
    }
    const QString path = _settings_file();
    auto settings = settings_for_rewrite(path);
    if (!settings)
        return;
    if (!settings->is_object()) {
        warn_write_failed(
            QStringLiteral("the top level of %1 is not a JSON object; left unchanged").arg(path));
        return;
    }
    (*settings)[LANGUAGE_MEMBER] = state().current_lang.toStdString();
    try {
        json_file::write_atomic(path, *settings);
    } catch (const std::exception &e) {
        warn_write_failed(QString::fromUtf8(e.what()));
    }
}

QString _settings_file()
{
    return settings_dir() + QLatin1Char('/') + SETTINGS_NAME;
}

} // namespace vexa::i18n
