#pragma once
// The translation catalogue, the current language and its persistence in
// ~/.vexatool/settings.json, and the change notification. GUI thread only.

#include <QHash>
#include <QObject>
#include <QString>

#include <array>

namespace vexa::i18n {

struct Language
{
    const char *code;
    const char *name; // in the language itself
};

inline constexpr std::array<Language, 8> LANGUAGES = { {
    { "en-US", "English" },
    { "ja-JP", "日本語" },
    { "zh-CN", "简体中文" },
    { "fr-FR", "Français" },
    { "de-DE", "Deutsch" },
    { "ru-RU", "Русский" },
    { "pt-BR", "Português" },
    { "es-MX", "Español" },
} };

using Values = QHash<QString, QString>;

// The text of `key` in the current language, falling back to "en-US", then to the key itself.
// With values, {name} placeholders are filled and doubled braces become single ones.
QString t(const QString &key, const Values &values = {});
// The same for a key written in the code.
inline QString t(const char *key, const Values &values = {})
{
    return t(QString::fromUtf8(key), values);
}
void set_language(const QString &code);
QString current_language();
// True when LANGUAGES lists `code`.
bool is_language_code(const QString &code);
// Makes `code` the current language of this process without saving it or notifying anyone
// (a command-line option); false for an unknown code.
bool use_language(const QString &code);
int lang_index(const QString &code);

class I18nSignals : public QObject
{
    Q_OBJECT
signals:
    void language_changed(const QString &code);
};
I18nSignals &i18n_signals();

// Loads the catalogue, then the saved language. Called once by the entry point before the
// window is built (and by tests).
void load();
// The shipped catalogue lives in the Qt resources; tests may pass another file.
inline constexpr const char TRANSLATIONS_FILE[] = ":/i18n/translations.json";
// Replaces the catalogue with the file's content. An unreadable file, or one whose top level is
// not an object, leaves the catalogue empty (error record); a language member that is not an
// object, or a text that is not a string, is skipped with a warning.
void _load_translations(const QString &path = QString::fromLatin1(TRANSLATIONS_FILE));
// Sets the current language from the settings file: "en-US" unless it names a valid code.
void _load_settings();
// Writes the current language into the settings file, keeping its other members. A file that
// no longer parses is kept as settings.json.bak before it is replaced; a file that cannot be
// read, or holds something other than an object, is left as it is.
void _save_settings();
// Path of ~/.vexatool/settings.json under the current home folder.
QString _settings_file();

} // namespace vexa::i18n
