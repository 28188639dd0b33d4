#include "core/device/block1_backup.h"

#include "core/local/durable_file.h"
#include "core/local/logging.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTimeZone>

#include <algorithm>

namespace vexa::block1_backup {

namespace {

constexpr char BACKUPS_DIR[] = "/.vexatool/backups";
constexpr char NAME_TIME_FORMAT[] = "yyyyMMdd'T'HHmmsszzz'Z'";
constexpr qsizetype NAME_TIME_LENGTH = 19; // 20261215T213012345Z

// block1_<UTC time to the millisecond>_v<version>.bin; the time makes the order.
const QRegularExpression &name_pattern()
{
    static const QRegularExpression re(
        QStringLiteral("^block1_(\\d{8}T\\d{9}Z)_v([0-9]{1,3}(\\.[0-9]{1,3}){2})\\.bin$"));
    return re;
}

bool is_serial(const QString &serial)
{
    static const QRegularExpression re(QStringLiteral("^[0-9A-F]{24}$"));
    return re.match(serial).hasMatch();
}

bool is_version(const QString &version)
{
    static const QRegularExpression re(QStringLiteral("^[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}$"));
    return re.match(version).hasMatch();
}

QDateTime time_of_name(const QString &name)
{
    const QRegularExpressionMatch m = name_pattern().match(name);
    if (!m.hasMatch())
        return {};
    QDateTime t = QDateTime::fromString(m.captured(1), QString::fromLatin1(NAME_TIME_FORMAT));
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
    return QDir::homePath() + QLatin1String(BACKUPS_DIR);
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
        if (name_pattern().match(name).hasMatch())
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
    const QByteArray expected(reinterpret_cast<const char *>(block1.data()),
        static_cast<qsizetype>(block1.size()));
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
        } catch (const durable::ReadError &) {
        }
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
