/*
 * Picks an entry's note by language code; a note that is present but empty falls back to en-US
 * like a missing one.
 */
#include "i18n/notes.h"

#include "i18n/i18n.h"

namespace vexa {

QString _note_text(const FwEntry &entry)
{
    const auto note = [&](const QString &language) {
        const auto it = entry.notes.find(language);
        return it == entry.notes.end() ? QString() : it->second;
    };
    const QString own = note(i18n::current_language());
    return own.isEmpty() ? note(QStringLiteral("en-US")) : own;
}

} // namespace vexa
