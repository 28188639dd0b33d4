#include "core/device/block1_backup.h"

#include "core/local/durable_file.h"
#include "core/local/logging.h"

#include <QDir>
#include <QFile>
#include <QTimeZone>

#include <algorithm>

namespace vexa::block1_backup {

namespace {

constexpr char BACKUPS_DIR[] = "/.vexatool/backups";
constexpr char NAME_TIME_FORMAT[] = "yyyyMMdd'T'HHmmsszzz'Z'";
constexpr qsizetype NAME_TIME_LENGTH = 19; // 20261215T213012345Z

// The names are checked by plain code, not QRegularExpression: backups are made on worker
// threads, and with the MinGW runtime a thread that has matched a pattern may crash as it ends
// (Qt frees its per-thread PCRE2 stack after the thread's storage has gone).

bool digits(QStringView text, qsizetype min, qsizetype max)
{
    return text.size() >= min && text.size() <= max
        && std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

bool is_serial(const QString &serial)
{
    return serial.size() == 24 && std::all_of(serial.begin(), serial.end(), [](QChar c) {
        return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F');
    });
}

// Three dotted numbers of one to three digits.
bool is_version(QStringView version)
{
    const QList<QStringView> parts = version.split(u'.');
    return parts.size() == 3
        && std::all_of(parts.begin(), parts.end(), [](QStringView p) { return digits(p, 1, 3); });
}

// The time in a backup's name, block1_<UTC time to the millisecond>_v<version>.bin (the time
// makes the order); empty when the name is not a backup's.
QStringView name_time(QStringView name)
{
    constexpr QStringView prefix = u"block1_";
    constexpr QStringView suffix = u".bin";
    if (!name.startsWith(prefix) || !name.endsWith(suffix))
        return {};
    const QStringView middle
        = name.sliced(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (middle.size() < NAME_TIME_LENGTH + 2)
        return {};
    const QStringView time = middle.first(NAME_TIME_LENGTH); // 20261215T213012345Z
    const bool time_ok = digits(time.first(8), 8, 8) && time.at(8) == u'T'
        && digits(time.sliced(9, 9), 9, 9) && time.at(18) == u'Z';
    if (!time_ok || middle.sliced(NAME_TIME_LENGTH, 2) != u"_v"
        || !is_version(middle.sliced(NAME_TIME_LENGTH + 2)))
        return {};
    return time;
}

QDateTime time_of_name(const QString &name)
{
    const QStringView time = name_time(name);
    if (time.isEmpty())
        return {};
    QDateTime t = QDateTime::fromString(time.toString(), QString::fromLatin1(NAME_TIME_FORMAT));
    t.setTimeZone(QTimeZone::utc());
    return t;
}

[[noreturn]] void fail(const QString &path, const QString &reason)
{
    throw Block1BackupError(
        QStringLiteral("cannot write the backup %1: %2").arg(path, reason).toStdString());
}

} // namespace

QString root()
{
    return durable::home_folder() + QLatin1String(BACKUPS_DIR);
}

QString folder(const QString &serial)
{
    return root() + QLatin1Char('/')
        + (is_serial(serial) ? serial : QString::fromLatin1(NO_SERIAL_FOLDER));
}

QStringList list(const QString &serial)
{
    const QDir dir(folder(serial));
    QStringList names;
    for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot))
        if (!name_time(name).isEmpty())
            names << name;
    // Fixed-width UTC times: the newest sorts last; return newest first.
    std::sort(names.begin(), names.end(), std::greater<QString>());
    return names;
}

QString save(const QString &serial, const QString &version, std::span<const std::uint8_t> block1,
    const QDateTime &now)
{
    const QString dir = folder(serial);
    if (block1.size() != BLOCK1_SIZE || !block1_complete(block1))
        fail(dir, QStringLiteral("not a complete Block 1"));
    try {
        durable::make_folder(dir);
    } catch (const durable::WriteError &e) {
        throw Block1BackupError(e.what());
    }

    // The copy made now must be the newest even when the clock was set back.
    QDateTime when = now.toUTC();
    const QStringList existing = list(serial);
    if (!existing.isEmpty()) {
        const QDateTime newest_time = time_of_name(existing.front());
        if (newest_time.isValid() && when <= newest_time)
            when = newest_time.addMSecs(1);
    }
    const QString stamp = when.toString(QString::fromLatin1(NAME_TIME_FORMAT));
    if (stamp.size() != NAME_TIME_LENGTH)
        fail(dir, QStringLiteral("the time %1 has no file name").arg(stamp));
    const QString name = QStringLiteral("block1_%1_v%2.bin")
                             .arg(stamp, is_version(version) ? version : QStringLiteral("0.0.0"));
    const QString path = dir + QLatin1Char('/') + name;

    // Written durably, then proved: the copy is read back from the disk and compared byte for
    // byte with the Block 1 it keeps. Only a proved copy lets the caller erase the device.
    const QByteArray expected(
        reinterpret_cast<const char *>(block1.data()), static_cast<qsizetype>(block1.size()));
    try {
        durable::replace(path, expected);
    } catch (const durable::WriteError &e) {
        throw Block1BackupError(e.what());
    }
    QByteArray stored;
    try {
        stored = durable::read_all(path, qint64(BLOCK1_SIZE) + 1);
    } catch (const durable::ReadError &e) {
        QFile::remove(path);
        throw Block1BackupError(e.what());
    }
    if (stored != expected) {
        QFile::remove(path); // a copy that does not hold the settings must never be used
        fail(path,
            QStringLiteral("it does not read back as written (%1 of %2 bytes read)")
                .arg(stored.size())
                .arg(expected.size()));
    }

    // Older copies beyond the limit go; the one just written is never among them.
    const QStringList all = list(serial);
    for (qsizetype i = KEEP_PER_DEVICE; i < all.size(); ++i) {
        if (all.at(i) == name)
            continue;
        if (!QFile::remove(dir + QLatin1Char('/') + all.at(i)))
            qCWarning(lcDevice, "旧备份无法删除: %s", qUtf8Printable(all.at(i)));
    }
    return path;
}

std::optional<Block1Backup> newest(const QString &serial)
{
    const QString dir = folder(serial);
    for (const QString &name : list(serial)) {
        const QString path = dir + QLatin1Char('/') + name;
        QByteArray bytes;
        try {
            bytes = durable::read_all(path, qint64(BLOCK1_SIZE));
        } catch (const durable::ReadError &) { }
        if (bytes.size() == qsizetype(BLOCK1_SIZE)) {
            std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
            if (block1_complete(data))
                return Block1Backup { path, std::move(data) };
        }
        qCWarning(lcDevice, "备份文件无效，已跳过: %s", qUtf8Printable(path));
    }
    return std::nullopt;
}

} // namespace vexa::block1_backup
