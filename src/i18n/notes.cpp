#include "i18n/notes.h"

#include "i18n/i18n.h"

namespace vexa {

namespace {

constexpr char EN_US[] = "en-US";

QString text_member(const FwEntry &object, const std::string &key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return {};
    return QString::fromStdString(it->get<std::string>());
}

} // namespace

QString _note_text(const FwEntry &entry)
{
    if (!entry.is_object())
        return {};
    const auto info = entry.find("info");
    if (info == entry.end() || !info->is_object())
        return {};
    const QString own = text_member(*info, i18n::current_language().toStdString());
    return own.isEmpty() ? text_member(*info, EN_US) : own;
}

} // namespace vexa
