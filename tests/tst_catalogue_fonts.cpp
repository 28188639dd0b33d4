// Every character the window can show has a glyph in the fonts the package brings (DejaVu Sans
// as a dependency, Noto Sans CJK as a recommendation): each text of the catalogue in each
// language, the languages' own names, the boot modes, and the characters the window's code draws
// itself (the full-width colon, the arrow, the spinner, the warning sign). fontconfig is limited
// to the folders of those two packages, as on a minimal desktop; a character that none of their
// regular and bold faces holds would be a tofu box.

#include "core/device/flash_map.h"
#include "core/local/json_file.h"
#include "i18n/i18n.h"
#include "support/source_scan.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QRawFont>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <vector>

using namespace vexa;
using Json = nlohmann::ordered_json;

namespace {

// Where Debian's fonts-dejavu-core and fonts-noto-cjk put their fonts.
const QStringList PACKAGE_FONT_FOLDERS = { QStringLiteral("/usr/share/fonts/truetype/dejavu"),
    QStringLiteral("/usr/share/fonts/opentype/noto") };
// The faces the window's style sheet reaches there, regular and bold (the title and the
// buttons are bold); the Noto CJK collection's first face is its Japanese one, whose character
// set the Chinese face shares.
const QStringList WINDOW_FAMILIES
    = { QStringLiteral("DejaVu Sans"), QStringLiteral("Noto Sans CJK JP") };

// fontconfig's configuration that knows only the package's fonts; its cache stays in `folder`.
QByteArray limited_fontconfig(const QString &folder)
{
    QByteArray conf
        = "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
          "<fontconfig>\n";
    for (const QString &dir : PACKAGE_FONT_FOLDERS)
        conf += "  <dir>" + dir.toUtf8() + "</dir>\n";
    conf += "  <cachedir>" + folder.toUtf8() + "/cache</cachedir>\n</fontconfig>\n";
    return conf;
}

} // namespace

class TstCatalogueFonts : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void only_the_package_fonts();
    void every_character_has_a_glyph_data();
    void every_character_has_a_glyph();

private:
    // The regular and the bold faces of the window's families.
    std::vector<QRawFont> _regular;
    std::vector<QRawFont> _bold;
};

void TstCatalogueFonts::initTestCase()
{
    for (const QString &folder : PACKAGE_FONT_FOLDERS) {
        const QDir dir(folder);
        for (const QString &name : dir.entryList(
                 { QStringLiteral("*.ttf"), QStringLiteral("*.ttc"), QStringLiteral("*.otf") },
                 QDir::Files)) {
            QRawFont font(dir.filePath(name), 16);
            if (!font.isValid() || !WINDOW_FAMILIES.contains(font.familyName())
                || font.style() != QFont::StyleNormal)
                continue;
            if (font.weight() == QFont::Normal)
                _regular.push_back(font);
            else if (font.weight() == QFont::Bold)
                _bold.push_back(font);
        }
    }
    // Both families, both weights: otherwise every check below would fail for the wrong reason.
    for (const auto *faces : { &_regular, &_bold }) {
        QSet<QString> families;
        for (const QRawFont &face : *faces)
            families.insert(face.familyName());
        QCOMPARE(families, QSet<QString>(WINDOW_FAMILIES.begin(), WINDOW_FAMILIES.end()));
    }
}

// fontconfig knows the package's fonts and nothing else, and the families the style sheet names
// for Linux are among them.
void TstCatalogueFonts::only_the_package_fonts()
{
    const QStringList families = QFontDatabase::families();
    const QStringList generic = { QStringLiteral("Monospace"), QStringLiteral("Sans Serif"),
        QStringLiteral("Serif") }; // fontconfig's aliases, which Qt lists as well
    for (const QString &family : families)
        QVERIFY2(generic.contains(family) || family.startsWith(QLatin1String("DejaVu"))
                || family.contains(QLatin1String(" CJK ")),
            qPrintable(family));
    for (const char *family : { "DejaVu Sans", "Noto Sans CJK JP", "Noto Sans CJK SC" })
        QVERIFY2(families.contains(QLatin1String(family)), family);
}

void TstCatalogueFonts::every_character_has_a_glyph_data()
{
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QStringList>("wheres"); // where each text comes from
    const Json catalogue = json_file::read(QString::fromLatin1(i18n::TRANSLATIONS_FILE));
    for (const auto &lang : i18n::LANGUAGES) {
        QStringList texts;
        QStringList wheres;
        for (const auto &[key, text] : catalogue.at(lang.code).items()) {
            texts << QString::fromStdString(text.get<std::string>());
            wheres << QString::fromStdString(key);
        }
        QTest::newRow(lang.code) << texts << wheres;
    }
    // What the window shows whatever the language: the language list, the boot modes, and the
    // characters written in its own code.
    QStringList texts;
    QStringList wheres;
    for (const auto &lang : i18n::LANGUAGES) {
        texts << QString::fromUtf8(lang.name);
        wheres << QStringLiteral("language list");
    }
    for (const std::string_view label : PC_ENUM_DEV_LABELS) {
        texts << QString::fromUtf8(label.data(), qsizetype(label.size()));
        wheres << QStringLiteral("boot modes");
    }
    const QString ui = QStringLiteral(VEXA_SOURCE_DIR) + QStringLiteral("/ui");
    for (const QString &path : test::source_files(ui)) {
        const QString code = test::code_of(path);
        for (const auto *pattern : { &test::STRING_LITERAL, &test::CHAR_LITERAL }) {
            for (const auto &literal : pattern->globalMatch(code)) {
                texts << literal.captured(1);
                wheres << QDir(ui).relativeFilePath(path);
            }
        }
    }
    // The window's own symbols are among them.
    for (const char *symbol : { "：", "→", "⚠", "✕" })
        QVERIFY2(texts.contains(QString::fromUtf8(symbol)), symbol);
    QTest::newRow("window") << texts << wheres;
}

void TstCatalogueFonts::every_character_has_a_glyph()
{
    QFETCH(QStringList, texts);
    QFETCH(QStringList, wheres);
    const auto held = [](const std::vector<QRawFont> &fonts, char32_t c) {
        return std::any_of(
            fonts.begin(), fonts.end(), [c](const QRawFont &f) { return f.supportsCharacter(c); });
    };
    QStringList tofu;
    int checked = 0;
    for (qsizetype i = 0; i < texts.size(); ++i) {
        for (const char32_t c : texts.at(i).toUcs4()) {
            if (c == U'\n')
                continue; // a line break, not a glyph
            ++checked;
            const bool regular = held(_regular, c);
            const bool bold = held(_bold, c);
            if (!regular || !bold)
                tofu << QStringLiteral("%1: U+%2 %3 (%4)")
                            .arg(wheres.at(i))
                            .arg(uint(c), 4, 16, QLatin1Char('0'))
                            .arg(QString::fromUcs4(&c, 1),
                                regular ? QStringLiteral("not bold") : QStringLiteral("none"));
        }
    }
    QVERIFY(checked > 0);
    tofu.removeDuplicates();
    QVERIFY2(tofu.isEmpty(), qPrintable(tofu.join(u'\n')));
}

int main(int argc, char *argv[])
{
    // Before the application starts fontconfig.
    QTemporaryDir fonts;
    if (!fonts.isValid())
        return 1;
    const QString conf = fonts.filePath(QStringLiteral("fonts.conf"));
    QFile file(conf);
    if (!file.open(QIODevice::WriteOnly) || file.write(limited_fontconfig(fonts.path())) < 0)
        return 1;
    file.close();
    qputenv("FONTCONFIG_FILE", QFile::encodeName(conf));
    QGuiApplication app(argc, argv);
    TstCatalogueFonts test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_catalogue_fonts.moc"
