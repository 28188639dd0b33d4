#include "i18n/notes.h"

#include "i18n/i18n.h"

namespace vexa {

QString _note_text(const FwEntry &entry)
{
    if (!entry.is_object())
        return {};
    const auto info = entry.find("info");
    if (info == entry.end())
        return {};
    const QString own = entry_text(*info, i18n::current_language().toUtf8().constData());
    return own.isEmpty() ? entry_text(*info, "en-US") : own;
}

} // namespace vexa
