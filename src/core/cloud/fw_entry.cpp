#include "core/cloud/fw_entry.h"

namespace vexa {

namespace {

// The text member `key` of `object`; empty when it is missing or not text.
QString text_member(const nlohmann::ordered_json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return {};
    return QString::fromStdString(it->get<std::string>());
}

} // namespace

FwEntry FwEntry::from_json(const nlohmann::ordered_json &entry)
{
    FwEntry e;
    e.published = entry;
    if (!entry.is_object())
        return e;
    e.version = text_member(entry, "version");
    e.download_key = text_member(entry, "downloadKey");
    e.md5 = text_member(entry, "md5");
    e.channel = text_member(entry, "channel");
    if (const auto sha256 = entry.find("sha256"); sha256 != entry.end()) {
        // A field that is there must name a digest: an empty or non-text one matches no image.
        const QString hex = text_member(entry, "sha256");
        e.sha256 = hex.isEmpty() ? ExpectedSha256::malformed() : ExpectedSha256(hex);
    }
    if (const auto size = entry.find("size"); size != entry.end() && size->is_number_unsigned())
        e.size = size->get<std::uint64_t>();
    if (const auto info = entry.find("info"); info != entry.end() && info->is_object())
        for (const auto &[language, note] : info->items())
            if (note.is_string())
                e.notes.emplace(QString::fromStdString(language),
                    QString::fromStdString(note.get<std::string>()));
    return e;
}

} // namespace vexa
