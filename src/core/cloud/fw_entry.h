#pragma once
// A firmware entry of the manifest's "firmware" array, passed unchanged from the cloud client
// through the manifest loader to the window, which keeps it as item data of its version list.

#include <QMetaType>
#include <QString>

#include <nlohmann/json.hpp>

#include <vector>

namespace vexa {

using FwEntry = nlohmann::ordered_json;
using FwList = std::vector<FwEntry>;

// The text member `key` of an entry; empty when the entry is not an object, or the member is
// missing or not text.
inline QString entry_text(const FwEntry &entry, const char *key)
{
    if (!entry.is_object())
        return {};
    const auto it = entry.find(key);
    if (it == entry.end() || !it->is_string())
        return {};
    return QString::fromStdString(it->get<std::string>());
}

inline bool entry_has(const FwEntry &entry, const char *key)
{
    return entry.is_object() && entry.contains(key);
}

// The catalogue's SHA-256 of an entry's image, empty when it gives none; a field that is there
// but not text can match no image, so such an entry is refused rather than taken unchecked.
inline QString expected_sha256(const FwEntry &entry)
{
    if (!entry_has(entry, "sha256"))
        return {};
    const FwEntry &value = entry["sha256"];
    return value.is_string() && !value.get<std::string>().empty()
        ? QString::fromStdString(value.get<std::string>())
        : QStringLiteral("not a text");
}

} // namespace vexa

Q_DECLARE_METATYPE(vexa::FwEntry)
Q_DECLARE_METATYPE(vexa::FwList)
