#include "core/local/history.h"

#include "core/local/durable_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace vexa::history {

namespace {

const QString FOLDER = QStringLiteral(".vexatool");
const QString FILE_NAME = QStringLiteral("history.jsonl");
// A line longer than this is not one of ours.
constexpr qsizetype MAX_LINE = 64 * 1024;

// The text at `key`, empty when absent; nothing when present but not text.
std::optional<QString> text_at(const nlohmann::ordered_json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end())
        return QString();
    if (!it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

} // namespace

QString path()
{
    return QDir(QDir::homePath()).filePath(FOLDER + QLatin1Char('/') + FILE_NAME);
}

nlohmann::ordered_json to_json(const Entry &e)
{
    nlohmann::ordered_json j;
    j["time"] = e.time.toUTC().toString(Qt::ISODateWithMs).toStdString();
    j["operation"] = e.operation.toStdString();
    j["serial"] = e.serial.toStdString();
    j["from"] = e.from.toStdString();
    j["to"] = e.to.toStdString();
    if (e.boot_mode)
        j["boot_mode"] = *e.boot_mode;
    j["source"] = e.source.toStdString();
    j["md5"] = e.md5.toStdString();
    j["sha256"] = e.sha256.toStdString();
    j["result"] = e.result.toStdString();
    j["error"] = e.error.toStdString();
    j["duration_ms"] = e.duration_ms;
    j["tool_version"] = e.tool_version.toStdString();
    return j;
}

std::optional<Entry> from_line(const QByteArray &line)
{
    if (line.size() > MAX_LINE)
        return std::nullopt;
    const nlohmann::ordered_json j
        = nlohmann::ordered_json::parse(line.constBegin(), line.constEnd(), nullptr, false);
    if (!j.is_object())
        return std::nullopt;
    Entry e;
    QString *const texts[] = { &e.operation, &e.serial, &e.from, &e.to, &e.source, &e.md5,
        &e.sha256, &e.result, &e.error, &e.tool_version };
    const char *const keys[] = { "operation", "serial", "from", "to", "source", "md5", "sha256",
        "result", "error", "tool_version" };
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
    // The three fields every line of ours has.
    if (!e.time.isValid() || e.operation.isEmpty() || e.result.isEmpty())
        return std::nullopt;
    if (const auto it = j.find("boot_mode"); it != j.end()) {
        if (!it->is_number_integer())
            return std::nullopt;
        e.boot_mode = it->get<int>();
    }
    if (const auto it = j.find("duration_ms"); it != j.end() && it->is_number_integer())
        e.duration_ms = it->get<qint64>();
    return e;
}

bool append(const Entry &entry, QString *error, const QString &file)
{
    return durable::append_line(
        file, QByteArray::fromStdString(to_json(entry).dump()) + '\n', error);
}

std::vector<Entry> read(const QString &file)
{
    std::vector<Entry> out;
    QFile f;
    if (!QFileInfo::exists(file) || !durable::open_for_reading(f, file))
        return out;
    while (!f.atEnd()) {
        QByteArray line = f.readLine(MAX_LINE + 2);
        if (line.size() > MAX_LINE) { // skip the rest of an overlong line
            while (!line.endsWith('\n') && !f.atEnd())
                line = f.readLine(MAX_LINE + 2);
            continue;
        }
        if (std::optional<Entry> e = from_line(line.trimmed()))
            out.push_back(std::move(*e));
    }
    return out;
}

} // namespace vexa::history
