/*
 * Keeps one QTranslator matched to the current language: a single QtTexts object, created on
 * request, loads Qt's texts at once and again at each language_changed.
 */
#include "i18n/qt_texts.h"

#include "core/local/logging.h"
#include "i18n/i18n.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QPointer>
#include <QTranslator>

namespace vexa::i18n {

namespace {

constexpr QLatin1StringView QT_BASE_NAME("qtbase");
constexpr QLatin1StringView SOURCE_LANGUAGE("en-US");

// Owns the installed translation; a child of the application object, so it ends with it.
class QtTexts : public QObject
{
public:
    explicit QtTexts(QObject *parent)
        : QObject(parent)
    {
        connect(&i18n_signals(), &I18nSignals::language_changed, this, &QtTexts::use);
        // The signal tells only of later changes, so the language already current is applied here.
        use(current_language());
    }

private:
    void use(const QString &code)
    {
        // Removed before anything else, since the same translator is loaded again, and en-US or a
        // failed search must leave none installed.
        if (_installed) {
            QCoreApplication::removeTranslator(&_translator);
            _installed = false;
        }
        if (code == SOURCE_LANGUAGE)
            return;
        // "es-MX" tries qtbase_es_MX.qm, then qtbase_es.qm.
        const QLocale locale(QString(code).replace(u'-', u'_'));
        for (const QString &folder : qt_translation_folders()) {
            // The first folder with a match wins: qtbase_es.qm here beats qtbase_es_MX.qm in the
            // next one.
            if (_translator.load(locale, QT_BASE_NAME, QStringLiteral("_"), folder)) {
                _installed = QCoreApplication::installTranslator(&_translator);
                return;
            }
        }
        qCWarning(lcI18n, "no Qt translation for %s in %s: Qt's own buttons stay English",
            qUtf8Printable(code), qUtf8Printable(qt_translation_folders().join(u", ")));
    }

    QTranslator _translator;
    bool _installed = false;
};

QPointer<QtTexts> &qt_texts()
{
    static QPointer<QtTexts> texts;
    return texts;
}

} // namespace

void follow_language_in_qt_texts()
{
    // The pointer is null before the first creation and again once the application has deleted its
    // child; without an application nothing is created.
    if (!qt_texts() && QCoreApplication::instance())
        qt_texts() = new QtTexts(QCoreApplication::instance());
}

QStringList qt_translation_folders()
{
    return { QLibraryInfo::path(QLibraryInfo::TranslationsPath),
        QCoreApplication::applicationDirPath() + QStringLiteral("/translations") };
}

} // namespace vexa::i18n
