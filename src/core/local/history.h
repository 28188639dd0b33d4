#pragma once
// The update history, and the journal of what is being written: JSON lines in
// ~/.vexatool/history.jsonl, appended by the operations layer, so that the window and vexactl
// keep one record. An operation that reaches a device first appends a "started" record (what
// it is about to write, its process id), synced to the disk before the device is touched; when
// it ends, however it ends, it appends its completed line with the same "id". A started record
// that never got its line belongs to an operation whose process was killed or lost its power:
// it reads back as RESULT_INTERRUPTED, and the adapter needs repair until that operation has
// been run again to its end. The file is only ever appended to.
//
// A line is appended with a single write() on a descriptor opened with O_APPEND, so concurrent
// writers never interleave within a line. Reading skips lines that are torn (a crash in the
// middle of a write) or not ours; a broken file is never fatal. A started record has no
// "result", so a reader that knows only completed lines (earlier versions) skips it.
//
//   {"record":"started","id":"…","time":"2026-12-16T03:04:05.678Z","operation":"upgrade",
//    "serial":"0102…","from":"5.6.0","to":"5.7.0","source":"catalogue","md5":"…",
//    "sha256":"…","pid":4242,"tool_version":"v4.1.0"}
//   {"time":"2026-12-16T03:04:05.678Z","operation":"upgrade","serial":"0102…","from":"5.6.0",
//    "to":"5.7.0","source":"catalogue","md5":"…","sha256":"…","result":"ok","error":"",
//    "duration_ms":69542,"tool_version":"v4.1.0","id":"…"}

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
// Read back only, never written: a started operation without its completed line.
inline constexpr char RESULT_INTERRUPTED[] = "interrupted"; // its process has ended
inline constexpr char RESULT_RUNNING[] = "running"; // its process is still at work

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
    // The journal: the operation's id (empty in lines of earlier versions), the process that
    // ran it, and whether a started record was written (it reached the device).
    QString id;
    qint64 pid = 0;
    bool started = false;
    // Read back from a started record that has no completed line (RESULT_RUNNING or
    // RESULT_INTERRUPTED).
    bool open = false;
    // A failed operation had begun to change the device (its first erase was sent).
    bool device_changed = false;
};

// ~/.vexatool/history.jsonl of the current home folder.
QString path();

nlohmann::ordered_json to_json(const Entry &entry);
// Nothing for a line that is not one of ours (torn, foreign, or missing a required field).
std::optional<Entry> from_line(const QByteArray &line);

// Appends `entry` as one completed line; false with the reason in `error` when it cannot be
// written.
bool append(const Entry &entry, QString *error = nullptr, const QString &file = path());

// A new operation id, unique on this computer.
QString new_id();
// The started record of `entry` (its id, pid, what it is to write).
nlohmann::ordered_json started_json(const Entry &entry);
// Appends the started record of `entry` and syncs it to the disk; false with the reason in
// `error`. While it runs, the operation counts as this process's own (RESULT_RUNNING) until
// its completed line is appended.
bool append_started(const Entry &entry, QString *error = nullptr, const QString &file = path());

// Every operation in the order it began: completed lines as recorded, and started records
// without a completed line as RESULT_RUNNING or RESULT_INTERRUPTED (their process gone). An
// absent file has none.
std::vector<Entry> read(const QString &file = path());
// The same for the adapter `serial` alone; the lines of others are passed over unparsed.
std::vector<Entry> read_for(const QString &serial, const QString &file = path());

// The operation that left the adapter `serial` needing repair, if any: its last upgrade or data
// reset that reached it ended interrupted, or failed once it had begun to change the device.
// Another such operation run to its end repairs it.
std::optional<Entry> pending_repair(const std::vector<Entry> &entries, const QString &serial);
// Appends the completed line, as RESULT_INTERRUPTED, of every started operation on `serial`
// in `entries` whose process has ended without it, so that it stays interrupted whatever
// process later runs under its id. Returns how many were closed.
int close_interrupted(
    const std::vector<Entry> &entries, const QString &serial, const QString &file = path());
// What the user reads about it: "the upgrade to 6.0.0 was interrupted; upgrade again to repair".
QString repair_text(const Entry &pending);

} // namespace vexa::history
