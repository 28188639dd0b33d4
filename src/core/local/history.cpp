/*
 * Turns operations into JSON lines and back, and folds the lines of a file into one entry per
 * operation. On the writing side append_started and append also keep a mutex-guarded set of the
 * ids at work in this process. On the reading side read_for joins a started record and its
 * completed line by id, and works out the state of what is left over only when the whole file has
 * been read. close_interrupted and pending_repair then work on that list and depend on its order
 * and on its `open` and `started` flags, which are not stored in the file.
 */
#include "core/local/history.h"

#include "core/local/durable_file.h"
#include "core/local/leftovers.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRandomGenerator>

#include <mutex>
#include <set>

namespace vexa::history {

namespace {

const QString FOLDER = QStringLiteral(".vexatool");
const QString FILE_NAME = QStringLiteral("history.jsonl");
// A line longer than this is not one of ours.
constexpr qsizetype MAX_LINE = 64 * 1024;

// The text at `key`, empty when absent; nothing when present but not text.
std::optional<QString> text_at(const nlohmann::ordered_json &object, const char *key)
{
    // Absent and mistyped differ: without "error" the text is empty and the line still counts,
    // while "error":5 makes common_fields refuse the whole line.
    const auto it = object.find(key);
    if (it == object.end())
        return QString();
    if (!it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

constexpr char RECORD_STARTED[] = "started";
constexpr char INTERRUPTED_TEXT[] = "its process ended before the operation completed";
// Compared with the "operation" text stored in the file, so a changed value would no longer match
// the lines already written.
const QString OP_UPGRADE = QStringLiteral("upgrade");
const QString OP_RESET = QStringLiteral("reset-data");

// The operations this process has started and not yet completed.
struct Running
{
    // Guards `ids`; an operation and a reader of the history may be on different threads.
    std::mutex mutex;
    std::set<QString> ids;
};

Running &running()
{
    static Running r;
    return r;
}

bool running_here(const QString &id)
{
    Running &r = running();
    const std::lock_guard<std::mutex> lock(r.mutex);
    return r.ids.count(id) != 0;
}

void set_running_here(const QString &id, bool on)
{
    Running &r = running();
    const std::lock_guard<std::mutex> lock(r.mutex);
    if (on)
        r.ids.insert(id);
    else
        r.ids.erase(id);
}

// A started operation without its completed line: still at work, or cut off.
const char *open_state(const Entry &e)
{
    // For our own pid process_running would be true even when the record comes from an ended
    // process that had the same number. So the set of ids decides: a record with our pid whose id
    // is not in the set is interrupted.
    const bool ours = e.pid == QCoreApplication::applicationPid();
    const bool alive = ours ? running_here(e.id) : process_running(e.pid);
    return alive ? RESULT_RUNNING : RESULT_INTERRUPTED;
}

// The fields a started record and a completed line share; nothing for a line that is not ours.
std::optional<Entry> common_fields(const nlohmann::ordered_json &j)
{
    Entry e;
    // Paired with `keys` by position: a field added to one array needs its key at the same place
    // in the other.
    QString *const texts[] = { &e.operation, &e.serial, &e.from, &e.to, &e.source, &e.md5,
        &e.sha256, &e.result, &e.error, &e.tool_version, &e.id };
    const char *const keys[] = { "operation", "serial", "from", "to", "source", "md5", "sha256",
        "result", "error", "tool_version", "id" };
    for (std::size_t i = 0; i < std::size(keys); ++i) {
        const std::optional<QString> value = text_at(j, keys[i]);
        if (!value)
            return std::nullopt;
        *texts[i] = *value;
    }
    const std::optional<QString> time = text_at(j, "time");
    if (!time)
        return std::nullopt;
    e.time = QDateTime::fromString(*time, Qt::ISODateWithMs);
    // text_at gives an empty text for a missing key, and an empty time does not parse, so this
    // check is what makes "time" and "operation" required.
    if (!e.time.isValid() || e.operation.isEmpty())
        return std::nullopt;
    // A "boot_mode" of the wrong type refuses the line, whereas the three fields below keep their
    // defaults (0, 0 and false) when mistyped.
    if (const auto it = j.find("boot_mode"); it != j.end()) {
        if (!it->is_number_integer())
            return std::nullopt;
        e.boot_mode = it->get<int>();
    }
    if (const auto it = j.find("duration_ms"); it != j.end() && it->is_number_integer())
        e.duration_ms = it->get<qint64>();
    if (const auto it = j.find("pid"); it != j.end() && it->is_number_integer())
        e.pid = it->get<qint64>();
    if (const auto it = j.find("device_changed"); it != j.end() && it->is_boolean())
        e.device_changed = it->get<bool>();
    return e;
}

// A started record: one of ours with an id and a process, and no result yet.
std::optional<Entry> started_from(const nlohmann::ordered_json &j)
{
    const auto kind = j.find("record");
    if (kind == j.end() || !kind->is_string() || kind->get<std::string>() != RECORD_STARTED)
        return std::nullopt;
    std::optional<Entry> e = common_fields(j);
    // read_for takes an empty result as the mark of an operation not yet completed, and open_state
    // needs the pid, so a record that breaks either rule is refused.
    if (!e || e->id.isEmpty() || e->pid <= 0 || !e->result.isEmpty())
        return std::nullopt;
    e->started = true;
    return e;
}

// A completed line: the three fields every one has are a time, an operation and a result.
std::optional<Entry> completed_from(const nlohmann::ordered_json &j)
{
    // "record" is not looked at here; a started record is refused because it has no result, so
    // from_line returns nothing for it.
    std::optional<Entry> e = common_fields(j);
    if (!e || e->result.isEmpty())
        return std::nullopt;
    return e;
}

// ordered_json keeps the order of insertion, so the order of these assignments is the order of the
// members in the line.
void put_common(nlohmann::ordered_json &j, const Entry &e)
{
    j["time"] = e.time.toUTC().toString(Qt::ISODateWithMs).toStdString();
    j["operation"] = e.operation.toStdString();
    j["serial"] = e.serial.toStdString();
    j["from"] = e.from.toStdString();
    j["to"] = e.to.toStdString();
    // Left out when unset, so that mode 0 can be told from no mode at all.
    if (e.boot_mode)
        j["boot_mode"] = *e.boot_mode;
    j["source"] = e.source.toStdString();
    j["md5"] = e.md5.toStdString();
    j["sha256"] = e.sha256.toStdString();
}

} // namespace

QString path()
{
    return QDir(durable::home_folder()).filePath(FOLDER + QLatin1Char('/') + FILE_NAME);
}

nlohmann::ordered_json to_json(const Entry &e)
{
    nlohmann::ordered_json j;
    put_common(j, e);
    j["result"] = e.result.toStdString();
    j["error"] = e.error.toStdString();
    j["duration_ms"] = e.duration_ms;
    j["tool_version"] = e.tool_version.toStdString();
    // This field and the two below are left out at their default values, which common_fields
    // restores when they are absent.
    if (!e.id.isEmpty())
        j["id"] = e.id.toStdString();
    if (e.pid > 0)
        j["pid"] = e.pid;
    if (e.device_changed)
        j["device_changed"] = true;
    return j;
}

// The caller must have set `id` and a positive `pid`: both are written as they stand, and
// started_from refuses a record without them.
nlohmann::ordered_json started_json(const Entry &e)
{
    nlohmann::ordered_json j;
    j["record"] = RECORD_STARTED;
    j["id"] = e.id.toStdString();
    put_common(j, e);
    j["pid"] = e.pid;
    j["tool_version"] = e.tool_version.toStdString();
    return j;
}

// The random part is padded to eight hexadecimal digits: 255 becomes 000000ff.
QString new_id()
{
    // The process and the moment make it unique on this computer; the random part keeps two
    // operations of one process in the same millisecond apart.
    return QStringLiteral("%1-%2-%3")
        .arg(QCoreApplication::applicationPid())
        .arg(QDateTime::currentMSecsSinceEpoch())
        .arg(QRandomGenerator::system()->generate(), 8, 16, QLatin1Char('0'));
}

std::optional<Entry> from_line(const QByteArray &line)
{
    if (line.size() > MAX_LINE)
        return std::nullopt;
    // With exceptions off, a syntax error yields a discarded value, which is not an object and so
    // fails the next test.
    const nlohmann::ordered_json j
        = nlohmann::ordered_json::parse(line.constBegin(), line.constEnd(), nullptr, false);
    if (!j.is_object())
        return std::nullopt;
    return completed_from(j);
}

bool append(const Entry &entry, QString *error, const QString &file)
{
    // dump() escapes line breaks inside strings, so an entry takes exactly one line.
    const bool written = durable::append_line(
        file, QByteArray::fromStdString(to_json(entry).dump()) + '\n', error);
    // Done after the write, as a reader in between would find neither the line nor the id and
    // report an interruption. Done even when the write failed, or the ended operation would read
    // as running for as long as this process lives.
    if (!entry.id.isEmpty())
        set_running_here(entry.id, false);
    return written;
}

bool append_started(const Entry &entry, QString *error, const QString &file)
{
    // Registered before the record can be seen in the file, so that a concurrent read does not
    // take it for interrupted.
    set_running_here(entry.id, true);
    if (durable::append_line(file, QByteArray::fromStdString(started_json(entry).dump()) + '\n',
            error, durable::Sync::to_disk))
        return true;
    set_running_here(entry.id, false);
    return false;
}

std::vector<Entry> read(const QString &file)
{
    return read_for({}, file);
}

std::vector<Entry> read_for(const QString &serial, const QString &file)
{
    // Searched for in the raw line to save parsing. A hit may lie in another field, so the parsed
    // serial is compared again below.
    const QByteArray wanted = serial.toUtf8();
    std::vector<Entry> out;
    QFile f;
    // A file that cannot be opened gives an empty list, just like an absent one.
    if (!QFileInfo::exists(file) || !durable::open_for_reading(f, file))
        return out;
    // Where each started operation stands in `out`, by id; its completed line takes its place.
    QHash<QString, std::size_t> open;
    while (!f.atEnd()) {
        // The size counts the newline. A line of 70000 bytes comes as 65538 and then 4462, and the
        // loop stops at its newline so that the next line is kept.
        QByteArray line = f.readLine(MAX_LINE + 2);
        if (line.size() > MAX_LINE) { // skip the rest of an overlong line
            while (!line.endsWith('\n') && !f.atEnd())
                line = f.readLine(MAX_LINE + 2);
            continue;
        }
        line = line.trimmed();
        // Another adapter's line is passed over unparsed.
        if (line.isEmpty() || (!wanted.isEmpty() && !line.contains(wanted)))
            continue;
        const nlohmann::ordered_json j
            = nlohmann::ordered_json::parse(line.constBegin(), line.constEnd(), nullptr, false);
        if (!j.is_object())
            continue;
        if (std::optional<Entry> started = started_from(j)) {
            if (!serial.isEmpty() && started->serial != serial)
                continue;
            if (!open.contains(started->id)) {
                // An index, not a pointer, because push_back may move the entries.
                open.insert(started->id, out.size());
                out.push_back(std::move(*started));
            }
            continue;
        }
        std::optional<Entry> e = completed_from(j);
        if (!e || (!serial.isEmpty() && e->serial != serial))
            continue;
        // Completed lines without an id or without a started record stand alone, in the order they
        // were appended.
        const auto at = e->id.isEmpty() ? open.end() : open.find(e->id);
        if (at == open.end()) {
            out.push_back(std::move(*e));
            continue;
        }
        Entry &begun = out[*at];
        if (!begun.result.isEmpty())
            continue; // completed already: a second line for it changes nothing
        // The completed line replaces the whole entry but keeps its place, so `started` has to be
        // carried over by hand.
        e->started = true;
        begun = std::move(*e);
    }
    // Only now is it certain that no completed line follows, since lines of other operations may
    // stand between the two.
    for (Entry &e : out) {
        if (!e.result.isEmpty())
            continue;
        e.open = true;
        e.result = QString::fromLatin1(open_state(e));
        if (e.result == QLatin1String(RESULT_INTERRUPTED))
            e.error = QString::fromLatin1(INTERRUPTED_TEXT);
    }
    return out;
}

// Works on the list as it was read and leaves it unchanged, so a second call needs a fresh read.
// An empty `serial` matches only entries without one, unlike in read_for.
int close_interrupted(const std::vector<Entry> &entries, const QString &serial, const QString &file)
{
    int closed = 0;
    for (const Entry &e : entries) {
        // Once closed, an entry reads back with `open` false but still started and interrupted, so
        // pending_repair goes on seeing it.
        if (!e.open || e.serial != serial || e.result != QLatin1String(RESULT_INTERRUPTED))
            continue;
        if (append(e, nullptr, file))
            ++closed;
    }
    return closed;
}

// Walks from the oldest entry to the newest, so `pending` holds the state after each step. After
// an interrupted upgrade, a completed reset leaves it pending and a completed upgrade clears it. A
// running operation, or one that failed before changing the device, alters nothing.
std::optional<Entry> pending_repair(const std::vector<Entry> &entries, const QString &serial)
{
    std::optional<Entry> pending;
    for (const Entry &e : entries) {
        if (!e.started || serial.isEmpty() || e.serial != serial)
            continue;
        const bool upgrade = e.operation == OP_UPGRADE;
        if (!upgrade && e.operation != OP_RESET)
            continue; // a boot-mode write touches Block 1 only, which the device shows itself
        if (e.result == QLatin1String(RESULT_OK)) {
            // An upgrade rewrites the firmware and all of Block 1: it repairs either; a data
            // reset repairs an interrupted reset only.
            if (upgrade || (pending && pending->operation == OP_RESET))
                pending.reset();
        } else if (e.result == QLatin1String(RESULT_INTERRUPTED)
            || (e.result == QLatin1String(RESULT_FAILED) && e.device_changed)) {
            pending = e;
        }
    }
    return pending;
}

QString repair_text(const Entry &pending)
{
    const bool cut = pending.result == QLatin1String(RESULT_INTERRUPTED);
    // Both texts go in through one arg() call, so a "%2" inside the version would not be replaced
    // in turn. A failed upgrade to 5.7.0 reads "the upgrade to 5.7.0 was cut short; upgrade again
    // to repair".
    if (pending.operation == OP_UPGRADE)
        return QStringLiteral("the upgrade to %1 was %2; upgrade again to repair")
            .arg(pending.to.isEmpty() ? QStringLiteral("?") : pending.to,
                cut ? QStringLiteral("interrupted") : QStringLiteral("cut short"));
    return QStringLiteral("the reset of the user data was %1; reset the data again (or upgrade) "
                          "to repair")
        .arg(cut ? QStringLiteral("interrupted") : QStringLiteral("cut short"));
}

} // namespace vexa::history
