#pragma once
// Qt's own texts in the window's language: the standard buttons of message boxes and dialog
// button boxes (Yes, No, OK, Cancel), the context menus of text fields. They come from Qt's
// translation of its base module (qtbase_<language>.qm, Debian's qt6-translations-l10n), which
// is installed for the current language and replaced at every change of language; installing
// it sends every widget a LanguageChange, so the buttons of a box that is open change too.
// English is Qt's own language: no translation is installed for it. GUI thread only.

#include <QString>
#include <QStringList>

namespace vexa::i18n {

// Installs Qt's translation for the current language and follows each language_changed until
// the application object ends. Calling it again changes nothing.
void follow_language_in_qt_texts();

// The folders searched for Qt's translations, in order: Qt's own translations folder, then
// "translations" beside the program (where a Windows installation keeps them).
QStringList qt_translation_folders();

} // namespace vexa::i18n
