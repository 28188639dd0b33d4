#pragma once
// The update history: one JSON line per device operation in ~/.vexatool/history.jsonl, written
// by the operations layer when the operation ends, however it ends, so that the window and
// vexactl keep one record. A line is appended with a single write() on a descriptor opened
// with O_APPEND, so concurrent writers never interleave within a line. Reading skips lines that
// are torn (a crash in the middle of a write) or not ours; a broken file is never fatal.
//
//   {"time":"2026-12-16T03:04:05.678Z","operation":"upgrade","serial":"0102…","from":"5.6.0",
//    "to":"5.7.0","source":"catalogue","md5":"…","sha256":"…","result":"ok","error":"",
//    "duration_ms":69542,"tool_version":"v4.0.1"}

#include <QDateTime>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

namespace vexa::history {

// Where the image written came from.
inline constexpr char SOURCE_CATALOGUE[] = "catalogue"; // downloaded from the cloud
inline constexpr char SOURCE_CACHE[] = "cache"; // the encrypted cache of an earlier download
inline constexpr char SOURCE_FILE[] = "file"; // a local image given by the user
// How it ended.
inline constexpr char RESULT_OK[] = "ok";
inline constexpr char RESULT_FAILED[] = "failed";

struct Entry
{
    QDateTime time; // UTC, when the operation began
    QString operation; // "upgrade", "reset-data", "boot-mode"
    QString serial; // empty when no device was reached
    QString from; // the firmware version before; empty when unknown or needing repair
    QString to; // the firmware version after (for a reset or a boot-mode write: unchanged)
    std::optional<int> boot_mode; // the mode written by a boot-mode write
    QString source; // SOURCE_*, empty for operations without an image
    QString md5;
    QString sha256;
    QString result; // RESULT_*
    QString error; // the failure's text
    qint64 duration_ms = 0;
    QString tool_version;
};

// ~/.vexatool/history.jsonl of the current home folder.
QString path();

nlohmann::ordered_json to_json(const Entry &entry);
// Nothing for a line that is not one of ours (torn, foreign, or missing a required field).
std::optional<Entry> from_line(const QByteArray &line);

// Appends `entry` as one line; false with the reason in `error` when it cannot be written.
bool append(const Entry &entry, QString *error = nullptr, const QString &file = path());
// Every readable entry in file order; an absent file has none.
std::vector<Entry> read(const QString &file = path());

} // namespace vexa::history
