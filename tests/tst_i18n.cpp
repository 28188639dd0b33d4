// The translation catalogue, the lookup with its fallbacks and substitution, the language
// setting in ~/.vexatool/settings.json and its change notification, and the shipped catalogue.

#include "core/failure.h"
#include "core/local/json_file.h"
#include "i18n/i18n.h"
#include "support/source_scan.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <memory>
#include <optional>

using namespace vexa;
using vexa::i18n::Values;
using Json = nlohmann::ordered_json;

namespace {

// Tests the i18n module through its public calls and its underscore-prefixed load functions,
// checking returned texts, bytes on disk, signals and captured log records. Before each test row a
// fresh temporary home is set up and the settings are reloaded, so the language starts as en-US,
// while the loaded catalogue stays in the module until a test loads another. The first tests feed
// small hand-written catalogues and settings files. The later ones read the shipped catalogue as
// JSON and compare it with ALL_KEYS, with the lookup and with the keys found by scanning the
// sources.
const QString CATEGORY = QStringLiteral("i18n.i18n");
// The three prefixes tell the failed steps apart in the log. Tests compare only the start of a
// record with them, so the detail that follows may vary, but a changed wording in the module has
// to be changed here too.
const QString LOAD_FAILED = QStringLiteral("translations.json 加载失败: ");
const QString READ_FAILED = QStringLiteral("settings.json 读取失败: ");
const QString WRITE_FAILED = QStringLiteral("settings.json 写入失败: ");

// The full set of keys. The catalogue must hold exactly these in each language, and the source
// scan must find each of them, so adding or removing a text means changing this list, the
// catalogue and the code that shows it together. An entry written twice would break the size
// comparisons.
const QStringList ALL_KEYS = {
    "app.title",
    "label.waiting",
    "label.flash_failed",
    "label.sn_prefix",
    "label.no_device",
    "label.notes",
    "label.boot_mode",
    "label.downloading",
    "label.flashing",
    "label.verifying",
    "label.deleting",
    "btn.upgrade",
    "btn.upgrading",
    "btn.retry_upgrade",
    "btn.delete_data",
    "btn.deleting",
    "btn.retry_delete",
    "msg.no_network",
    "msg.cache_hint",
    "msg.boot_mode_saved",
    "msg.boot_mode_fail",
    "msg.upgrade_fail",
    "msg.delete_fail",
    "msg.popup_ok_title",
    "msg.popup_fail_title",
    "flash_success.upgrade",
    "flash_success.delete",
    "net.online",
    "net.cached",
    "net.error",
    "dialog.confirm_upgrade",
    "dialog.version_incompatible",
    "dialog.confirm_delete",
    "dialog.beta_code_prompt",
    "dialog.ok",
    "dialog.cancel",
    "label.needs_repair",
    "label.needs_repair_hint",
    "msg.backup_failed",
    "msg.repair_restored",
    "msg.repair_defaults",
    "menu.copy_report",
    "menu.open_log_folder",
    "msg.not_configured",
    "msg.cloud_unreachable",
    "msg.cloud_error",
    "msg.folder_not_writable",
    "net.not_configured",
    "net.cloud_error",
    "net.folder_error",
    "reason.not_connected",
    "reason.connection_lost",
    "reason.no_answer",
    "reason.bad_answer",
    "reason.write_unconfirmed",
    "reason.image_too_large",
    "reason.version_too_old",
    "reason.needs_repair",
    "reason.image_unavailable",
    "reason.unexpected",
    "reason.adapter_in_use",
    "reason.hid_unavailable",
    "reason.access_denied",
    "hint.access_denied",
    "msg.many_adapters",
    "label.in_use",
    "msg.cloud_unreadable",
    "a11y.window",
    "a11y.menu_keys",
    "a11y.close",
    "a11y.minimize",
    "a11y.picture_device",
    "a11y.picture_none",
    "a11y.busy",
    "a11y.failed",
    "a11y.installed_version",
    "a11y.target_version",
    "a11y.boot_mode_keys",
    "a11y.progress",
    "a11y.language",
    "a11y.beta_keys",
    "menu.beta_code",
    "menu.move_window",
    "proxy.title",
    "proxy.prompt",
    "proxy.rejected",
    "proxy.user",
    "proxy.password",
    "msg.proxy_credentials",
    "msg.proxy_unreachable",
    "label.busy",
    "net.proxy_error",
    "reason.backup_not_saved",
    "net.mirror",
    "net.mirror_tip",
    "net.mirror_error",
    "msg.mirror_unreadable",
    "reason.mirror_image",
};
// Maps a key to the one placeholder its text must contain, exactly once and in each language. A
// key absent from here and from FAILURE_KEYS yields an empty string on lookup, which the brace
// check takes as "no braces allowed".
const QHash<QString, QString> FAULT_VALUES = {
    { QStringLiteral("msg.cloud_unreachable"), QStringLiteral("{host}") },
    { QStringLiteral("msg.cloud_error"), QStringLiteral("{status}") },
    { QStringLiteral("msg.folder_not_writable"), QStringLiteral("{path}") },
    { QStringLiteral("msg.not_configured"), QStringLiteral("{path}") },
    { QStringLiteral("msg.many_adapters"), QStringLiteral("{count}") },
    { QStringLiteral("label.in_use"), QStringLiteral("{program}") },
    { QStringLiteral("proxy.prompt"), QStringLiteral("{proxy}") },
    { QStringLiteral("proxy.rejected"), QStringLiteral("{proxy}") },
    { QStringLiteral("msg.proxy_credentials"), QStringLiteral("{proxy}") },
    { QStringLiteral("msg.proxy_unreachable"), QStringLiteral("{proxy}") },
    { QStringLiteral("net.mirror_tip"), QStringLiteral("{mirror}") },
    { QStringLiteral("msg.mirror_unreadable"), QStringLiteral("{mirror}") },
    { QStringLiteral("reason.mirror_image"), QStringLiteral("{mirror}") },
    { QStringLiteral("hint.access_denied"), QStringLiteral("{path}") },
};
// These texts take {reason}, and they are the only ones allowed to contain a line break.
const QStringList FAILURE_KEYS
    = { "msg.boot_mode_fail", "msg.upgrade_fail", "msg.delete_fail", "msg.backup_failed" };

// Returns an empty array both for a file that can't be opened and for one with no content, so a
// caller that must tell the two apart needs its own existence check.
QByteArray read_bytes(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// Replaces whatever the file held. The parent folder must exist already, as opening doesn't create
// it; a failed open or a short write gives false.
bool write_bytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.write(bytes) == bytes.size();
}

// Keeps only warnings of the i18n category, so records of other categories or levels don't disturb
// the counts the tests make.
QStringList warnings(const test::LogCapture &log)
{
    return log.messages(CATEGORY, QtWarningMsg);
}

// --- the keys the code looks up --------------------------------------------------------------

struct Lookup
{
    // Taken as written in the source, so it may be a key the catalogue lacks; the caller decides.
    QString key;
    QString where; // file:line
};

// Every key the sources under `folder` look up: each literal in the first argument of a call
// to t() (a plain literal, one in QStringLiteral, either side of a choice), and each literal
// shaped like a key of one of the catalogue's `namespaces` ("reason.no_answer"), which is how
// the tables of keys that reach t() later write them.
QList<Lookup> lookups_in_sources(const QString &folder, const QSet<QString> &namespaces)
{
    // The lookbehind drops names that merely end in t, such as count(, and member calls such as
    // x.t(, but lets i18n::t( through because a colon precedes it. Static, so the pattern is
    // compiled once for all files.
    static const QRegularExpression call(QStringLiteral("(?<![\\w.])t\\s*\\("));
    // Group 1 is the part before the first dot. "settings.json" has the shape of a key too, but it
    // is dropped later as long as "settings" is no namespace of the catalogue.
    static const QRegularExpression key_shape(QStringLiteral("^([a-z][a-z0-9_]*)\\.[a-z0-9_.]+$"));
    QList<Lookup> found;
    for (const QString &path : test::source_files(folder)) {
        const QString code = test::code_of(path);
        const QString name = QDir(folder).relativeFilePath(path);
        const auto add = [&](const QString &key, qsizetype at) {
            found.append({ key, name + u':' + QString::number(code.left(at).count(u'\n') + 1) });
        };
        for (const auto &match : call.globalMatch(code)) {
            // The match ends just after the opening parenthesis, so one back is the parenthesis
            // itself, the position first_argument_end is given to start from.
            const qsizetype open = match.capturedEnd() - 1;
            const QString argument = code.mid(open, test::first_argument_end(code, open) - open);
            // No check of shape here: whatever literal stands in the first argument is a key, even
            // one that looks wrong, and so gets reported if the catalogue lacks it. Literals in
            // the values that follow are outside the argument and ignored here.
            for (const auto &literal : test::STRING_LITERAL.globalMatch(argument))
                add(literal.captured(1), open);
        }
        // The second pass covers the whole code, so a key written directly in a t() call is found
        // twice. The result may therefore hold duplicates, and the caller collects the keys in a
        // set before counting.
        for (const auto &literal : test::STRING_LITERAL.globalMatch(code)) {
            const auto shape = key_shape.match(literal.captured(1));
            if (shape.hasMatch() && namespaces.contains(shape.captured(1)))
                add(literal.captured(1), literal.capturedStart());
        }
    }
    return found;
}

} // namespace

// Qt Test runs each private slot as a test, except init, cleanup and the slots ending in _data,
// which supply the rows for the slot of the same name. The i18n module keeps its language and
// catalogue between tests, so init resets the language and a test that reads texts loads the
// catalogue it needs first.
class TestI18n : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void lookup_data();
    void lookup();
    void substitution_data();
    void substitution();
    void malformedTemplateUnchanged_data();
    void malformedTemplateUnchanged();
    void unusableCatalogue_data();
    void unusableCatalogue();
    void catalogueLoadedRecord();

    void loadSettings_data();
    void loadSettings();
    void saveCreatesFolderAndFile();
    void saveKeepsOtherMembersInOrder();
    void saveReplacesUnparsableFileAndKeepsIt_data();
    void saveReplacesUnparsableFileAndKeepsIt();
    void saveLeavesNonObjectFileAlone();
    void saveFailureStillChangesLanguage();
    void setLanguageUnknownCode_data();
    void setLanguageUnknownCode();
    void setLanguageCurrentCodeSavesAndEmitsAgain();
    void savedLanguageIsNextStartLanguage();
    void signalDeliveredBeforeReturn();
    void langIndex_data();
    void langIndex();

    void shippedCatalogueComplete();
    void shippedCatalogueFailureTexts();
    void shippedCatalogueTextsFitTheirPlace();
    void shippedCatalogueFileFormat();
    void shippedCatalogueServedByLookup();
    void everyFailureKindHasItsOwnText();
    void everyKeyTheCodeLooksUpIsInEveryLanguage();
    void shippedCatalogueOneWordForTheDevice_data();
    void shippedCatalogueOneWordForTheDevice();
    void shippedCataloguePunctuation_data();
    void shippedCataloguePunctuation();

private:
    // Writes `catalogue` to a file in the temporary home and loads it.
    void load_catalogue(const Json &catalogue);
    // Makes `code` current without leaving a settings file behind.
    void force_language(const QString &code);
    // Asked from the module on each call rather than stored, so it follows the temporary home of
    // the current row.
    QString settings_path() const { return i18n::_settings_file(); }
    // Spelled out here instead of derived from settings_path(), which lets tests check for the
    // folder itself. write_settings creates this folder and then writes to settings_path(), so the
    // two have to agree.
    QString settings_dir() const { return _home->path() + QStringLiteral("/.vexatool"); }
    // A failed check in here returns only from this helper: Qt Test marks the test as failed, but
    // the calling test carries on with its next statement.
    void write_settings(const QByteArray &bytes)
    {
        QVERIFY(QDir().mkpath(settings_dir()));
        QVERIFY(write_bytes(settings_path(), bytes));
    }

    // Held by pointer so that each row gets a new home in init and gives it up in cleanup.
    std::unique_ptr<test::TempHome> _home;
};

// Runs before each row of each test. The home must be in place before the settings path is asked
// for, and reloading with no file there is what brings the language back to en-US after a test
// that changed it.
void TestI18n::init()
{
    _home = std::make_unique<test::TempHome>();
    QVERIFY(!QFileInfo::exists(settings_path()));
    i18n::_load_settings();
    QCOMPARE(i18n::current_language(), QStringLiteral("en-US"));
}

void TestI18n::cleanup()
{
    _home.reset();
}

// Goes through a real file, so that the parsing and checking in _load_translations are part of
// what is tested. The file lies directly in the home, not in .vexatool, so tests that expect no
// settings folder still hold.
void TestI18n::load_catalogue(const Json &catalogue)
{
    const QString path = _home->path() + QStringLiteral("/catalogue.json");
    json_file::write_atomic(path, catalogue);
    i18n::_load_translations(path);
}

// set_language also saves, hence the removal. The removal fails if no file was written, so it
// checks the save as well. An unknown code fails at the comparison, because the module ignores it.
// The .vexatool folder stays behind.
void TestI18n::force_language(const QString &code)
{
    i18n::set_language(code);
    QCOMPARE(i18n::current_language(), code);
    QVERIFY(QFile::remove(settings_path()));
}

// --- lookup and substitution ---------------------------------------------------------------

void TestI18n::lookup_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("expected");

    QTest::newRow("own text") << "ja-JP"
                              << "greet"
                              << "こんにちは";
    QTest::newRow("key missing: en-US text") << "ja-JP"
                                             << "only.en"
                                             << "English only";
    QTest::newRow("key nowhere: the key") << "ja-JP"
                                          << "btn.upgrade"
                                          << "btn.upgrade";
    // en-US holds "not empty" under this key, so the row tells a text that is present but empty,
    // which wins, from a text that is missing, which falls back.
    QTest::newRow("empty text: no fallback") << "ja-JP"
                                             << "empty"
                                             << "";
    QTest::newRow("language missing") << "zh-CN"
                                      << "greet"
                                      << "Hello";
    QTest::newRow("language not an object") << "fr-FR"
                                            << "greet"
                                            << "Hello";
    // The number 5 counts as no text, so the lookup goes on to en-US. The next row shows that the
    // rest of the same table stays usable.
    QTest::newRow("text not a string") << "de-DE"
                                       << "greet"
                                       << "Hello";
    QTest::newRow("valid text beside a bad one") << "de-DE"
                                                 << "ok"
                                                 << "Gut";
    QTest::newRow("en-US itself") << "en-US"
                                  << "greet"
                                  << "Hello";
    // The key exists in ja-JP only. The fallback goes towards en-US and not the other way, so the
    // key itself comes back.
    QTest::newRow("en-US lacks key") << "en-US"
                                     << "ja.only"
                                     << "ja.only";
}

// Each row looks up one key in the same small catalogue, whose fr-FR table and de-DE "greet" are
// malformed on purpose. The log is captured before loading, since the warnings about those parts
// arise there and not at lookup.
void TestI18n::lookup()
{
    QFETCH(QString, language);
    QFETCH(QString, key);
    QFETCH(QString, expected);

    test::LogCapture log;
    load_catalogue(Json::parse(R"({
        "en-US": {"greet": "Hello", "only.en": "English only", "empty": "not empty"},
        "ja-JP": {"greet": "こんにちは", "empty": "", "ja.only": "日本語"},
        "fr-FR": ["greet", "Bonjour"],
        "de-DE": {"greet": 5, "ok": "Gut"}
    })"));
    i18n::set_language(language);
    // zh-CN has no table in this catalogue and fr-FR a broken one, yet both can be made current:
    // which codes are accepted doesn't depend on the loaded catalogue.
    QCOMPARE(i18n::current_language(), language);

    QCOMPARE(i18n::t(key), expected);
    // None of these texts has a placeholder, so passing a value must not alter the result, not
    // even for the empty text or a key returned as itself.
    QCOMPARE(i18n::t(key, { { "reason", "x" } }), expected);
    // The malformed parts are named in the log, never silently dropped.
    const QString warned = warnings(log).join(QLatin1Char('\n'));
    QVERIFY2(warned.contains(QStringLiteral("\"fr-FR\"")), qPrintable(warned));
    QVERIFY2(warned.contains(QStringLiteral("\"greet\" of \"de-DE\"")), qPrintable(warned));
    // A malformed part costs a warning only; the critical level is for a catalogue that can't be
    // used at all.
    QVERIFY(log.messages(CATEGORY, QtCriticalMsg).isEmpty());
}

void TestI18n::substitution_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<Values>("values");
    QTest::addColumn<QString>("expected");

    const Values reason { { "reason", "time-out" } };
    QTest::newRow("placeholder filled") << "Failed: {reason}" << reason << "Failed: time-out";
    // Without values the text is returned as it stands and isn't treated as a template. The same
    // holds for doubled braces further down, which collapse only when values are given.
    QTest::newRow("no values: untouched") << "Failed: {reason}" << Values {} << "Failed: {reason}";
    QTest::newRow("no placeholders, values ignored") << "All good" << reason << "All good";
    QTest::newRow("unused values ignored")
        << "{reason}" << Values { { "reason", "r" }, { "other", "o" } } << "r";
    QTest::newRow("same name twice") << "{a}/{a}" << Values { { "a", "x" } } << "x/x";
    QTest::newRow("two names") << "{a} then {b}" << Values { { "a", "1" }, { "b", "2" } }
                               << "1 then 2";
    QTest::newRow("doubled braces with values") << "{{x}} {reason}" << reason << "{x} time-out";
    QTest::newRow("doubled braces without values")
        << "{{x}} {reason}" << Values {} << "{{x}} {reason}";
    QTest::newRow("only doubled braces, no values") << "a {{b}}" << Values {} << "a {{b}}";
    // Having any value at all turns the template handling on, so {{b}} becomes {b} although the
    // given "reason" has no place in the text.
    QTest::newRow("only doubled braces, values") << "a {{b}}" << reason << "a {b}";
    // Read from the left: {reason} is filled first, then the remaining }} becomes one brace,
    // giving "time-out}". The next row is the mirror case, where {{ is taken first and {reason}
    // follows.
    QTest::newRow("brace run after a name") << "{reason}}}" << reason << "time-out}";
    QTest::newRow("escaped brace before a name") << "{{{reason}" << reason << "{time-out";
    // One missing value leaves the whole text alone, including the {reason} that could have been
    // filled; there is no half-filled result.
    QTest::newRow("missing value: unchanged")
        << "{reason} at {addr}" << reason << "{reason} at {addr}";
    // The inserted value is not scanned again. If it were, {addr} would count as a missing value
    // and the stray braces as a malformed template.
    QTest::newRow("value holding braces is not a template")
        << "Failed: {reason}" << Values { { "reason", "{addr} }{ {{" } } << "Failed: {addr} }{ {{";
    QTest::newRow("empty value") << "[{reason}]" << Values { { "reason", "" } } << "[]";
    QTest::newRow("non-ASCII") << "失败：\n{reason}" << Values { { "reason", "超时" } }
                               << "失败：\n超时";
    QTest::newRow("name is case-sensitive") << "{Reason}" << reason << "{Reason}";
}

// Each row runs twice, once with the text stored under a key and once with the text used as the
// key itself, so both ways to a template have to give the same result.
void TestI18n::substitution()
{
    QFETCH(QString, text);
    QFETCH(Values, values);
    QFETCH(QString, expected);

    // nlohmann::json reads a list of pairs whose first elements are strings as an object, so this
    // is {"en-US": {"k": text}}.
    load_catalogue(Json { { "en-US", { { "k", text.toStdString() } } } });
    QCOMPARE(i18n::t(QStringLiteral("k"), values), expected);
    // A key that no catalogue holds is its own text, filled in the same way.
    QCOMPARE(i18n::t(text, values), expected);
}

// Unlike a missing value, these templates break the brace rules themselves. Most rows also contain
// a valid {reason}, so that a partial substitution would be visible: "{reason} {" must not turn
// into "r {".
void TestI18n::malformedTemplateUnchanged_data()
{
    QTest::addColumn<QString>("text");

    QTest::newRow("unpaired opening brace") << "Failed {reason";
    QTest::newRow("opening brace at the end") << "{reason} {";
    QTest::newRow("unpaired closing brace") << "Failed } {reason}";
    QTest::newRow("closing brace at the end") << "{reason} }";
    QTest::newRow("empty name") << "Failed {} {reason}";
    QTest::newRow("nested brace in a name") << "{a{reason}}";
    QTest::newRow("lone brace only") << "{";
}

void TestI18n::malformedTemplateUnchanged()
{
    QFETCH(QString, text);

    load_catalogue(Json { { "en-US", { { "k", text.toStdString() } } } });
    // Values for both names are given, so in "{a{reason}}" neither the inner nor the outer name
    // can be left unfilled merely for lack of a value.
    QCOMPARE(i18n::t(QStringLiteral("k"), { { "reason", "r" }, { "a", "x" } }), text);
    QCOMPARE(i18n::t(QStringLiteral("k")), text);
}

void TestI18n::unusableCatalogue_data()
{
    QTest::addColumn<std::optional<QByteArray>>("content"); // none: no file at all

    QTest::newRow("missing file") << std::optional<QByteArray>();
    QTest::newRow("invalid JSON") << std::optional<QByteArray>("{\"en-US\": {\"btn.upgrade\": ");
    QTest::newRow("empty file") << std::optional<QByteArray>("");
    // Holds the right key one level too deep: the loader must reject a top level that is no object
    // rather than search inside it.
    QTest::newRow("top level array") << std::optional<QByteArray>("[{\"btn.upgrade\": \"Go\"}]");
    QTest::newRow("top level text") << std::optional<QByteArray>("\"Upgrade\"");
    // The byte FF can't occur in UTF-8. The file is otherwise well-formed JSON, so only the
    // encoding can be the reason for rejecting it.
    QTest::newRow("invalid UTF-8") << std::optional<QByteArray>("{\"en-US\": {\"a\": \"\xff\"}}");
}

// A catalogue that can't be read or has the wrong top level leaves no texts, not the previous
// ones, and logs one critical record. From then on each lookup returns its key, in whatever
// language.
void TestI18n::unusableCatalogue()
{
    QFETCH(std::optional<QByteArray>, content);

    // A good catalogue first, so that a failed load visibly empties it.
    load_catalogue(Json { { "en-US", { { "btn.upgrade", "Upgrade" } } } });
    QCOMPARE(i18n::t(QStringLiteral("btn.upgrade")), QStringLiteral("Upgrade"));

    // For the row without content this path is never created, which makes it the missing-file
    // case.
    const QString path = _home->path() + QStringLiteral("/bad.json");
    if (content)
        QVERIFY(write_bytes(path, *content));
    test::LogCapture log;
    i18n::_load_translations(path);

    const QStringList errors = log.messages(CATEGORY, QtCriticalMsg);
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors.first().startsWith(LOAD_FAILED), qPrintable(errors.first()));
    // The record must say more than the fixed prefix, that is, give a cause.
    QVERIFY(errors.first().size() > LOAD_FAILED.size());
    // The "translations loaded" record is written at debug level, so an empty list means the
    // failed load didn't also report success.
    QVERIFY(log.messages(CATEGORY, QtDebugMsg).isEmpty());

    QCOMPARE(i18n::t(QStringLiteral("btn.upgrade")), QStringLiteral("btn.upgrade"));
    // The key has no braces, so giving a reason adds nothing to it.
    QCOMPARE(i18n::t(QStringLiteral("msg.upgrade_fail"), { { "reason", "r" } }),
        QStringLiteral("msg.upgrade_fail"));
    i18n::set_language(QStringLiteral("ja-JP"));
    QCOMPARE(i18n::t(QStringLiteral("label.waiting")), QStringLiteral("label.waiting"));
}

// The count is of top-level members, so "xx" is included although its value is a number and not a
// table: three members, "3 languages".
void TestI18n::catalogueLoadedRecord()
{
    test::LogCapture log;
    load_catalogue(Json::parse(R"({"en-US": {}, "ja-JP": {}, "xx": 1})"));
    QCOMPARE(log.messages(CATEGORY, QtDebugMsg),
        QStringList { QStringLiteral("translations loaded: 3 languages") });
    QVERIFY(log.messages(CATEGORY, QtCriticalMsg).isEmpty());
}

// --- the settings file ---------------------------------------------------------------------

void TestI18n::loadSettings_data()
{
    QTest::addColumn<std::optional<QByteArray>>("content"); // none: no file
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("warned");

    using Bytes = std::optional<QByteArray>;
    QTest::newRow("missing") << Bytes() << "en-US" << false;
    QTest::newRow("saved language") << Bytes(R"({"language": "ja-JP"})") << "ja-JP" << false;
    QTest::newRow("other members")
        << Bytes(R"({"theme": "dark", "language": "de-DE", "n": [1]})") << "de-DE" << false;
    QTest::newRow("no language member") << Bytes(R"({"theme": "dark"})") << "en-US" << false;
    QTest::newRow("unknown code") << Bytes(R"({"language": "xx-XX"})") << "en-US" << false;
    QTest::newRow("code in other case") << Bytes(R"({"language": "ja-jp"})") << "en-US" << false;
    QTest::newRow("invalid JSON") << Bytes(R"({"language": "ja-JP")") << "en-US" << true;
    QTest::newRow("empty file") << Bytes("") << "en-US" << true;
    QTest::newRow("array") << Bytes(R"(["ja-JP"])") << "en-US" << true;
    QTest::newRow("language not a text") << Bytes(R"({"language": 2})") << "en-US" << true;
    QTest::newRow("language null") << Bytes(R"({"language": null})") << "en-US" << true;
}

// Loading sets the language anew instead of keeping the current one, which is why ru-RU must give
// way to en-US even when there is no file.
void TestI18n::loadSettings()
{
    QFETCH(std::optional<QByteArray>, content);
    QFETCH(QString, expected);
    QFETCH(bool, warned);

    // Start from another language, so that "stays en-US" is observable.
    force_language(QStringLiteral("ru-RU"));
    if (content)
        write_settings(*content);

    // Starts only after the preparation, so that records from force_language can't be counted as
    // records of the load.
    test::LogCapture log;
    i18n::_load_settings();
    QCOMPARE(i18n::current_language(), expected);

    const QStringList records = log.messages(CATEGORY);
    if (warned) {
        // Checked over all levels first and then for warnings, so that the single record has to be
        // the warning.
        QCOMPARE(records.size(), 1);
        QCOMPARE(warnings(log).size(), 1);
        QVERIFY2(records.first().startsWith(READ_FAILED), qPrintable(records.first()));
    } else {
        QVERIFY2(records.isEmpty(), qPrintable(records.join(QLatin1Char('\n'))));
    }
    // Reading never writes.
    if (content)
        QCOMPARE(read_bytes(settings_path()), *content);
    else
        QVERIFY(!QFileInfo::exists(settings_path()));
}

// The first save has to create .vexatool itself. The exact bytes fix the format: two-space
// indentation and no line break at the end.
void TestI18n::saveCreatesFolderAndFile()
{
    QVERIFY(!QFileInfo::exists(settings_dir()));
    test::LogCapture log;
    i18n::set_language(QStringLiteral("zh-CN"));
    QCOMPARE(read_bytes(settings_path()), QByteArray("{\n  \"language\": \"zh-CN\"\n}"));
    QVERIFY(log.messages(CATEGORY).isEmpty());
    // No temporary file is left beside it.
    QCOMPARE(QDir(settings_dir()).entryList(QDir::Files | QDir::Hidden),
        QStringList { QStringLiteral("settings.json") });
}

// Saving changes one member of the existing file and keeps the rest, so settings stored by others
// survive. The language keeps its place between "名前" and "nested", and compact input comes back
// indented.
void TestI18n::saveKeepsOtherMembersInOrder()
{
    write_settings(
        R"({"zeta": 1, "名前": "値", "language": "en-US", "nested": {"b": [1, 2.5], "a": true}})");
    i18n::set_language(QStringLiteral("ja-JP"));
    QCOMPARE(read_bytes(settings_path()),
        QByteArray("{\n"
                   "  \"zeta\": 1,\n"
                   "  \"名前\": \"値\",\n"
                   "  \"language\": \"ja-JP\",\n"
                   "  \"nested\": {\n"
                   "    \"b\": [\n"
                   "      1,\n"
                   "      2.5\n"
                   "    ],\n"
                   "    \"a\": true\n"
                   "  }\n"
                   "}"));

    // A file without the member gets it appended after the others.
    write_settings(R"({"window": {"x": 10}})");
    i18n::set_language(QStringLiteral("es-MX"));
    // ordered_json compares members in order, so this also fixes that the new member goes last.
    QVERIFY(json_file::read(settings_path())
        == Json::parse(R"({"window": {"x": 10}, "language": "es-MX"})"));
}

void TestI18n::saveReplacesUnparsableFileAndKeepsIt_data()
{
    QTest::addColumn<QByteArray>("broken");
    // The language could be picked out of this text by eye, but the file isn't valid JSON without
    // its closing brace, and nothing of it is carried over.
    QTest::newRow("cut short") << QByteArray("{\"language\": \"ja-JP\", \"profile\": \"mine\"");
    // Nested far deeper than any settings file: parsing it without a limit overflowed the stack
    // when the language was written back.
    const QByteArray deep = QByteArray(100000, '[') + QByteArray(100000, ']');
    QTest::newRow("nested 100000 deep") << "{\"deep\": " + deep + "}";
    QTest::newRow("nested 100000 deep, with a language")
        << "{\"language\": \"ja-JP\", \"deep\": " + deep + "}";
    // The arrays alone number MAX_DEPTH + 1, so the limit is passed whether or not the enclosing
    // object counts as a level.
    QTest::newRow("nested one level too deep")
        << "{\"a\": " + QByteArray(json_file::MAX_DEPTH + 1, '[')
            + QByteArray(json_file::MAX_DEPTH + 1, ']') + "}";
    // Valid JSON that fails on size alone: the padding takes up MAX_BYTES and the text around it
    // adds 11 bytes more.
    QTest::newRow("over the size limit")
        << "{\"pad\": \"" + QByteArray(json_file::MAX_BYTES, 'x') + "\"}";
}

// Content that can't be parsed must not block saving. It is moved aside to settings.json.bak byte
// for byte, and a new file with just the language takes its place.
void TestI18n::saveReplacesUnparsableFileAndKeepsIt()
{
    QFETCH(QByteArray, broken);
    write_settings(broken);
    test::LogCapture log;
    QSignalSpy spy(&i18n::i18n_signals(), &i18n::I18nSignals::language_changed);

    i18n::set_language(QStringLiteral("pt-BR"));

    QCOMPARE(read_bytes(settings_path()), QByteArray("{\n  \"language\": \"pt-BR\"\n}"));
    // The unreadable content is not lost: it stays beside the new file, and the log says where.
    const QString kept = settings_path() + QStringLiteral(".bak");
    QCOMPARE(read_bytes(kept), broken);
    const QStringList records = warnings(log);
    QCOMPARE(records.size(), 1);
    // The warning has the prefix for reading, not writing, since the save itself succeeds.
    QVERIFY2(records.first().startsWith(READ_FAILED), qPrintable(records.first()));
    QVERIFY2(records.first().contains(kept), qPrintable(records.first()));
    QCOMPARE(spy.count(), 1);
}

// The counterpart to the unparsable file: an array is valid JSON, so it is neither replaced nor
// set aside. Loading warns with the read prefix, saving with the write prefix, and the bytes stay
// the same.
void TestI18n::saveLeavesNonObjectFileAlone()
{
    const QByteArray array = "[\n  \"ja-JP\"\n]";
    write_settings(array);
    test::LogCapture log;
    i18n::_load_settings();
    QCOMPARE(warnings(log).size(), 1);
    QVERIFY(warnings(log).first().startsWith(READ_FAILED));

    QSignalSpy spy(&i18n::i18n_signals(), &i18n::I18nSignals::language_changed);
    // Two different codes show that the refusal is repeated with its warning on each change, not
    // reported once and then silent.
    for (const QString &code : { QStringLiteral("fr-FR"), QStringLiteral("de-DE") }) {
        log.clear();
        i18n::set_language(code);
        const QStringList records = warnings(log);
        QCOMPARE(records.size(), 1);
        QVERIFY2(records.first().startsWith(WRITE_FAILED), qPrintable(records.first()));
        QCOMPARE(read_bytes(settings_path()), array);
        // The language still changes for this run, and the window still hears of it.
        QCOMPARE(i18n::current_language(), code);
        // Taking the last element of an empty list isn't allowed, so a spy that caught nothing
        // gives an empty string and the comparison fails in the ordinary way.
        QCOMPARE(spy.count() > 0 ? spy.last().first().toString() : QString(), code);
    }
    QCOMPARE(spy.count(), 2);
}

// Saving comes second to the change itself: with no way to write the file, the language still
// changes, the signal is still emitted once per call and one write warning is logged.
void TestI18n::saveFailureStillChangesLanguage()
{
    // A folder where the settings file should be: it can be neither read nor replaced.
    QVERIFY(QDir().mkpath(settings_path()));
    test::LogCapture log;
    QSignalSpy spy(&i18n::i18n_signals(), &i18n::I18nSignals::language_changed);

    i18n::set_language(QStringLiteral("ru-RU"));

    QCOMPARE(i18n::current_language(), QStringLiteral("ru-RU"));
    QCOMPARE(spy.count(), 1);
    const QStringList records = warnings(log);
    QCOMPARE(records.size(), 1);
    QVERIFY2(records.first().startsWith(WRITE_FAILED), qPrintable(records.first()));
    // The folder in the way must be left as it was, not removed to make room.
    QVERIFY(QFileInfo(settings_path()).isDir());

    // The same when even the folder cannot be made: a file is in the way.
    QVERIFY(QDir(settings_path()).removeRecursively());
    // The folder has to go first, because a file of the same name is about to take its place.
    QVERIFY(QDir(settings_dir()).removeRecursively());
    QVERIFY(write_bytes(settings_dir(), "not a folder"));
    log.clear();
    i18n::set_language(QStringLiteral("ja-JP"));
    QCOMPARE(i18n::current_language(), QStringLiteral("ja-JP"));
    QCOMPARE(spy.count(), 2);
    QCOMPARE(warnings(log).size(), 1);
    QVERIFY(warnings(log).first().startsWith(WRITE_FAILED));
    QCOMPARE(read_bytes(settings_dir()), QByteArray("not a folder"));
}

// Codes have to match exactly. Case, display names and a bare "ja" are not converted to the
// nearest known code.
void TestI18n::setLanguageUnknownCode_data()
{
    QTest::addColumn<QString>("code");
    QTest::newRow("unknown") << "xx-XX";
    QTest::newRow("empty") << "";
    QTest::newRow("other case") << "zh-cn";
    QTest::newRow("display name") << "English";
    QTest::newRow("language only") << "ja";
}

// An unknown code does nothing at all: no change, no signal, no log record, and not even the
// settings folder is created.
void TestI18n::setLanguageUnknownCode()
{
    QFETCH(QString, code);

    test::LogCapture log;
    QSignalSpy spy(&i18n::i18n_signals(), &i18n::I18nSignals::language_changed);
    i18n::set_language(code);
    QCOMPARE(i18n::current_language(), QStringLiteral("en-US"));
    QCOMPARE(spy.count(), 0);
    QVERIFY(!QFileInfo::exists(settings_dir()));
    QVERIFY(log.messages(CATEGORY).isEmpty());

    // Also with a file present: it stays byte for byte.
    const QByteArray saved = R"({"language": "de-DE"})";
    write_settings(saved);
    // Needed to make de-DE current, so the check below can tell "unchanged" from "reset to en-US".
    i18n::_load_settings();
    i18n::set_language(code);
    QCOMPARE(i18n::current_language(), QStringLiteral("de-DE"));
    QCOMPARE(read_bytes(settings_path()), saved);
    QCOMPARE(spy.count(), 0);
}

// Setting the language that is already current isn't skipped: it saves and emits again. The file
// is rewritten by hand in between, so the changed layout proves the second save, and "note" shows
// that it read the file afresh.
void TestI18n::setLanguageCurrentCodeSavesAndEmitsAgain()
{
    QSignalSpy spy(&i18n::i18n_signals(), &i18n::I18nSignals::language_changed);
    i18n::set_language(QStringLiteral("fr-FR"));
    write_settings(R"({"language": "fr-FR", "note": 1})");

    i18n::set_language(QStringLiteral("fr-FR"));

    QCOMPARE(spy.count(), 2);
    QCOMPARE(spy.at(1).first().toString(), QStringLiteral("fr-FR"));
    // Rewritten in the house format, not left as written above.
    QCOMPARE(
        read_bytes(settings_path()), QByteArray("{\n  \"language\": \"fr-FR\",\n  \"note\": 1\n}"));
}

// Loading resets to en-US when no language is stored, so getting es-MX back proves that it came
// from the file. The forced step in the middle removes the file with pt-BR, leaving the last save
// as the only source.
void TestI18n::savedLanguageIsNextStartLanguage()
{
    i18n::set_language(QStringLiteral("pt-BR"));
    force_language(QStringLiteral("en-US"));
    i18n::set_language(QStringLiteral("es-MX"));
    i18n::_load_settings();
    QCOMPARE(i18n::current_language(), QStringLiteral("es-MX"));
}

// The handler must run inside set_language, after the new language is in force. No event loop runs
// here, so a signal queued for later would leave the list empty.
void TestI18n::signalDeliveredBeforeReturn()
{
    load_catalogue(Json::parse(R"({"en-US": {"k": "Upgrade"}, "de-DE": {"k": "Aktualisieren"}})"));
    QStringList seen;
    const auto connection = QObject::connect(
        &i18n::i18n_signals(), &i18n::I18nSignals::language_changed, [&seen](const QString &code) {
            // A redraw in the handler already sees the new language.
            seen << code + QLatin1Char('/') + i18n::current_language() + QLatin1Char('/')
                    + i18n::t(QStringLiteral("k"));
        });
    i18n::set_language(QStringLiteral("de-DE"));
    // A copy taken between the two calls. Checking only the final list wouldn't show that the
    // first signal had arrived before its call returned.
    const QStringList right_after = seen;
    i18n::set_language(QStringLiteral("en-US"));
    // The handler refers to the local list, so it must be disconnected before this function ends;
    // the signal object outlives the test, and later tests emit again.
    QObject::disconnect(connection);

    QCOMPARE(right_after, QStringList { QStringLiteral("de-DE/de-DE/Aktualisieren") });
    QCOMPARE(seen,
        (QStringList {
            QStringLiteral("de-DE/de-DE/Aktualisieren"), QStringLiteral("en-US/en-US/Upgrade") }));
}

void TestI18n::langIndex_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<int>("expected");

    // The order is part of what is tested: each code must sit at this position in LANGUAGES,
    // counted from 0.
    const QStringList codes
        = { "en-US", "ja-JP", "zh-CN", "fr-FR", "de-DE", "ru-RU", "pt-BR", "es-MX" };
    for (int i = 0; i < codes.size(); ++i)
        QTest::newRow(qPrintable(codes.at(i))) << codes.at(i) << i;
    // Unknown codes give 0, the position of en-US, so the result alone doesn't tell whether the
    // code was known.
    QTest::newRow("unknown") << "xx-XX" << 0;
    QTest::newRow("empty") << "" << 0;
    QTest::newRow("other case") << "zh-cn" << 0;
    QTest::newRow("display name") << "简体中文" << 0;
}

void TestI18n::langIndex()
{
    QFETCH(QString, code);
    QFETCH(int, expected);
    QCOMPARE(i18n::lang_index(code), expected);
    // Skipped for 0, because the rows with unknown codes expect that too and their code isn't the
    // one stored there.
    if (expected > 0)
        QCOMPARE(QString::fromUtf8(i18n::LANGUAGES.at(expected).code), code);
}

// --- the shipped catalogue -----------------------------------------------------------------

void TestI18n::shippedCatalogueComplete()
{
    const Json catalogue = json_file::read(QString::fromLatin1(i18n::TRANSLATIONS_FILE));
    QVERIFY(catalogue.is_object());
    QCOMPARE(catalogue.size(), i18n::LANGUAGES.size());
    for (const auto &lang : i18n::LANGUAGES) {
        QVERIFY2(catalogue.contains(lang.code), lang.code);
        const Json &table = catalogue.at(lang.code);
        QVERIFY2(table.is_object(), lang.code);
        QCOMPARE(table.size(), std::size_t(ALL_KEYS.size()));
        for (const QString &key : ALL_KEYS) {
            const std::string k = key.toStdString();
            const QByteArray where = QByteArray(lang.code) + ' ' + key.toUtf8();
            QVERIFY2(table.contains(k), where.constData());
            QVERIFY2(table.at(k).is_string(), where.constData());
            const QString text = QString::fromStdString(table.at(k).get<std::string>());
            // A text of blanks only counts as missing, since the lookup wouldn't fall back to
            // en-US for it.
            QVERIFY2(!text.trimmed().isEmpty(), where.constData());
        }
    }
}

// A placeholder lost or misspelt in translation would show up to the user as raw braces or as a
// message without its detail, so each text is checked against the one placeholder its key allows.
void TestI18n::shippedCatalogueFailureTexts()
{
    const Json catalogue = json_file::read(QString::fromLatin1(i18n::TRANSLATIONS_FILE));
    for (const auto &lang : i18n::LANGUAGES) {
        for (const QString &key : ALL_KEYS) {
            const QString text = QString::fromStdString(
                catalogue.at(lang.code).at(key.toStdString()).get<std::string>());
            const QByteArray where = QByteArray(lang.code) + ' ' + key.toUtf8();
            // The failure texts take the reason, the catalogue's fault texts what they concern;
            // no other text has a brace: the window shows them without values.
            const QString value
                = FAILURE_KEYS.contains(key) ? QStringLiteral("{reason}") : FAULT_VALUES.value(key);
            if (!value.isEmpty())
                QVERIFY2(text.count(value) == 1, where.constData());
            // The one expected placeholder accounts for two braces, one of each kind. Any other
            // number means a second placeholder, a doubled brace or a stray one.
            const int braces = text.count(QLatin1Char('{')) + text.count(QLatin1Char('}'));
            QVERIFY2(braces == (value.isEmpty() ? 0 : 2), where.constData());
        }
    }
}

// Checks what the surrounding layout takes for granted about blanks, line breaks and colons, since
// the window joins these texts with others.
void TestI18n::shippedCatalogueTextsFitTheirPlace()
{
    const Json catalogue = json_file::read(QString::fromLatin1(i18n::TRANSLATIONS_FILE));
    for (const auto &lang : i18n::LANGUAGES) {
        const Json &table = catalogue.at(lang.code);
        const auto text = [&table](const char *key) {
            return QString::fromStdString(table.at(key).get<std::string>());
        };
        for (const QString &key : ALL_KEYS) {
            // The temporary byte array lives until the end of this statement, long enough for the
            // lambda to use its pointer.
            const QString s = text(key.toUtf8().constData());
            const QByteArray where = QByteArray(lang.code) + ' ' + key.toUtf8();
            // Only the serial prefix may end in a blank; nothing starts with one.
            if (key != QStringLiteral("label.sn_prefix"))
                QVERIFY2(s == s.trimmed(), where.constData());
            // Applies to the serial prefix as well. The test for emptiness comes first because
            // front() needs at least one character.
            QVERIFY2(!s.isEmpty() && !s.front().isSpace(), where.constData());
            // Single-line places have no line break.
            if (!FAILURE_KEYS.contains(key))
                QVERIFY2(!s.contains(QLatin1Char('\n')), where.constData());
        }
        // The serial number follows the prefix directly: it must end in a separator.
        const QString sn = text("label.sn_prefix");
        // U+FF1A is the full-width colon, which brings its own spacing and so needs no blank after
        // it.
        QVERIFY2(sn.endsWith(QLatin1Char(' ')) || sn.endsWith(QChar(0xFF1A)), lang.code);
        // The window adds the colon after the boot-mode label itself.
        const QString boot = text("label.boot_mode");
        QVERIFY2(!boot.endsWith(QLatin1Char(':')) && !boot.endsWith(QChar(0xFF1A)), lang.code);
        // The success text is followed by a blank line and the versions.
        QVERIFY2(!text("flash_success.upgrade").endsWith(QLatin1Char('\n')), lang.code);
    }
}

// Parsing the file and dumping it again must give the same bytes, so an edit by hand with other
// indentation or escaped characters fails here. Blanks and line breaks at either end are trimmed
// off first, as the dump has none at its end.
void TestI18n::shippedCatalogueFileFormat()
{
    const QByteArray raw = read_bytes(QString::fromLatin1(i18n::TRANSLATIONS_FILE));
    QVERIFY(!raw.isEmpty());
    // Real characters, two-space indentation: the file is its own house-format dump.
    QVERIFY(!raw.contains("\\u"));
    QCOMPARE(raw.trimmed(), json_file::dump(json_file::parse(raw)));
}

// Loads the catalogue from its default place and compares each text with the JSON read directly.
// Called without values, the lookup returns placeholders untouched, so even the failure texts must
// match exactly.
void TestI18n::shippedCatalogueServedByLookup()
{
    test::LogCapture log;
    i18n::_load_translations();
    QCOMPARE(log.messages(CATEGORY, QtDebugMsg),
        QStringList { QStringLiteral("translations loaded: 8 languages") });
    // A warning would mean that some part of the shipped file was malformed and skipped.
    QCOMPARE(log.messages(CATEGORY, QtWarningMsg), QStringList());

    const Json catalogue = json_file::read(QString::fromLatin1(i18n::TRANSLATIONS_FILE));
    for (const auto &lang : i18n::LANGUAGES) {
        i18n::set_language(QString::fromLatin1(lang.code));
        for (const QString &key : ALL_KEYS)
            QCOMPARE(i18n::t(key),
                QString::fromStdString(
                    catalogue.at(lang.code).at(key.toStdString()).get<std::string>()));
        for (const QString &key : FAILURE_KEYS) {
            // The reason has non-ASCII characters and an address in it, and must come through the
            // substitution unaltered.
            const QString filled = i18n::t(key, { { "reason", "写入校验失败 @0x08040000" } });
            QVERIFY2(filled.contains(QStringLiteral("写入校验失败 @0x08040000")), lang.code);
            QVERIFY2(!filled.contains(QLatin1Char('{')), lang.code);
        }
    }
}

// The window names every kind of failure in the user's language, each in a text of its own.
void TestI18n::everyFailureKindHasItsOwnText()
{
    i18n::_load_translations();
    for (const auto &lang : i18n::LANGUAGES) {
        i18n::set_language(QString::fromLatin1(lang.code));
        QSet<QString> texts;
        for (const FailureKind kind : FAILURE_KINDS) {
            const QString key = QString::fromLatin1(failure_key(kind));
            const QByteArray where = QByteArray(lang.code) + ' ' + key.toUtf8();
            QVERIFY2(ALL_KEYS.contains(key), where.constData());
            // A lookup that finds nothing returns the key, so a difference means there is a text.
            QVERIFY2(i18n::t(key) != key, where.constData());
            texts.insert(i18n::t(key));
        }
        // A set drops equal entries: if two kinds shared a text in this language, it would be
        // smaller than the list of kinds.
        QCOMPARE(texts.size(), qsizetype(std::size(FAILURE_KINDS)));
    }
}

// No user ever reads a key: whatever the code asks the catalogue for is there in every
// language, and the catalogue holds no text that nothing shows.
void TestI18n::everyKeyTheCodeLooksUpIsInEveryLanguage()
{
    const Json catalogue = json_file::read(QString::fromLatin1(i18n::TRANSLATIONS_FILE));
    QSet<QString> namespaces;
    // Takes the part before the first dot, so "flash_success.upgrade" gives "flash_success". A new
    // namespace is picked up from the en-US table without a change here.
    for (const auto &[key, text] : catalogue.at("en-US").items())
        namespaces.insert(QString::fromStdString(key).section(u'.', 0, 0));

    const QList<Lookup> lookups = lookups_in_sources(QStringLiteral(VEXA_SOURCE_DIR), namespaces);
    QStringList missing;
    QSet<QString> looked_up;
    for (const Lookup &lookup : lookups) {
        looked_up.insert(lookup.key);
        QStringList without;
        for (const auto &lang : i18n::LANGUAGES) {
            const Json &table = catalogue.at(lang.code);
            const auto text = table.find(lookup.key.toStdString());
            // The order matters: the iterator is tested before it is used, and the type before the
            // text is read.
            if (text == table.end() || !text->is_string() || text->get<std::string>().empty())
                without << QString::fromLatin1(lang.code);
        }
        if (!without.isEmpty())
            missing << QStringLiteral("%1: \"%2\" is missing in %3")
                           .arg(lookup.where, lookup.key, without.join(QStringLiteral(", ")));
    }
    QVERIFY2(missing.isEmpty(), qPrintable(missing.join(u'\n')));

    // Each way the code names a key is seen: a literal, QStringLiteral, a choice between two,
    // values to fill in, a table of keys.
    for (const char *key : { "app.title", "dialog.ok", "a11y.picture_none", "msg.many_adapters",
             "reason.no_answer", "net.cloud_error" })
        QVERIFY2(looked_up.contains(QString::fromLatin1(key)), key);
    QStringList unused;
    for (const QString &key : ALL_KEYS)
        if (!looked_up.contains(key))
            unused << key;
    QVERIFY2(unused.isEmpty(), qPrintable(unused.join(u' ')));
    // Since no key of the list is unused, equal sizes mean the two sets are the same.
    QCOMPARE(looked_up.size(), ALL_KEYS.size());
}

// One device, one name per language: the word the first texts of each language gave it.
void TestI18n::shippedCatalogueOneWordForTheDevice_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("device"); // the word for it ...
    QTest::addColumn<QString>("other"); // ... and the other one that no text may use
    QTest::newRow("en-US") << "en-US"
                           << "device"
                           << "adapter";
    QTest::newRow("ja-JP") << "ja-JP"
                           << "デバイス"
                           << "アダプター";
    QTest::newRow("zh-CN") << "zh-CN"
                           << "设备"
                           << "适配器";
    QTest::newRow("fr-FR") << "fr-FR"
                           << "appareil"
                           << "adaptateur";
    QTest::newRow("de-DE") << "de-DE"
                           << "Gerät"
                           << "Adapter";
    // Word stems rather than full words, so that the search also finds forms with case endings,
    // such as устройство and устройства.
    QTest::newRow("ru-RU") << "ru-RU"
                           << "устройств"
                           << "адаптер";
    QTest::newRow("pt-BR") << "pt-BR"
                           << "dispositivo"
                           << "adaptador";
    QTest::newRow("es-MX") << "es-MX"
                           << "dispositivo"
                           << "adaptador";
}

void TestI18n::shippedCatalogueOneWordForTheDevice()
{
    QFETCH(QString, code);
    QFETCH(QString, device);
    QFETCH(QString, other);
    const Json catalogue = json_file::read(QString::fromLatin1(i18n::TRANSLATIONS_FILE));
    int naming = 0;
    for (const auto &[key, value] : catalogue.at(code.toStdString()).items()) {
        const QString text = QString::fromStdString(value.get<std::string>());
        // Ignores case, so the word is found at the start of a sentence and inside a longer
        // compound as well.
        QVERIFY2(!text.contains(other, Qt::CaseInsensitive), key.c_str());
        // Counts texts, not occurrences: a text that names the device twice adds 1.
        naming += text.contains(device, Qt::CaseInsensitive) ? 1 : 0;
    }
    // Keeps the test from passing on nothing: a misspelt word in the table above would match no
    // text and leave the count at 0.
    QVERIFY(naming >= 5);
}

// Each language's own punctuation: French with its apostrophe and the non-breaking spaces before
// : ; ? !, Japanese and Chinese with full-width colons and brackets after their own script.
void TestI18n::shippedCataloguePunctuation_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("forbidden"); // a pattern no text of the language may match
    // A character class covering U+3000 to U+9FFF and the full-width forms; the rows for Japanese
    // and Chinese put it before or after ASCII punctuation.
    const QString cjk = QStringLiteral("[\\x{3000}-\\x{9FFF}\\x{FF00}-\\x{FFEF}]");
    QTest::newRow("fr: typographic apostrophe") << "fr-FR"
                                                << "'";
    // Before ; ? ! both a plain space and U+00A0 are rejected, which leaves the narrow U+202F.
    // Before a colon only the plain space is rejected, so U+00A0 is accepted there.
    QTest::newRow("fr: no breakable space before : ; ? !") << "fr-FR"
                                                           << "[ \\x{00A0}][;?!]| :";
    // Catches "Erreur:" but not "host:8080", because a blank or the end of the text has to follow
    // the mark. A digit or slash before the mark is let through as well.
    QTest::newRow("fr: no space missing before : ; ? !")
        << "fr-FR"
        << "[^\\s\\x{00A0}\\x{202F}\\d/][:;?!](\\s|$)";
    for (const char *code : { "ja-JP", "zh-CN" }) {
        // Together the two patterns reject an ASCII colon or bracket next to the script, with or
        // without blanks between, as in "设备:" or "(设备". Brackets around Latin text alone, as in
        // "USB (2.0)", pass.
        QTest::addRow("%s: full-width after CJK", code)
            << code << cjk + QStringLiteral("\\s*[:()]");
        QTest::addRow("%s: full-width before CJK", code)
            << code << QStringLiteral("[:(]\\s*") + cjk;
    }
    QTest::newRow("de: no Werkzeug") << "de-DE"
                                     << "Werkzeug";
    // Matches only where the verb stands directly before a full stop or colon: "Verbindung
    // prüfen." is rejected, "Bitte prüfen Sie." passes.
    QTest::newRow("de: Sie, not the infinitive") << "de-DE"
                                                 << "(prüfen|versuchen|starten|eingeben)[.:]";
    // Rejects "Introduce" but lets "Introduzca" pass, which has a z where the pattern wants a c.
    // The word boundary limits the second part to words ending in "Intro".
    QTest::newRow("es: one register") << "es-MX"
                                      << "Introduc|Intro\\b";
}

// Collects all offending texts before failing, so that one run lists every place to correct in
// that language.
void TestI18n::shippedCataloguePunctuation()
{
    QFETCH(QString, code);
    QFETCH(QString, forbidden);
    const QRegularExpression pattern(forbidden);
    // An invalid pattern matches nothing, so without this check a typing error in the table would
    // make its row pass.
    QVERIFY2(pattern.isValid(), qPrintable(pattern.errorString()));
    const Json catalogue = json_file::read(QString::fromLatin1(i18n::TRANSLATIONS_FILE));
    QStringList found;
    for (const auto &[key, value] : catalogue.at(code.toStdString()).items()) {
        const QString text = QString::fromStdString(value.get<std::string>());
        if (pattern.match(text).hasMatch())
            found << QString::fromStdString(key) + QStringLiteral(": ") + text;
    }
    QVERIFY2(found.isEmpty(), qPrintable(found.join(u'\n')));
}

QTEST_GUILESS_MAIN(TestI18n)
#include "tst_i18n.moc"
