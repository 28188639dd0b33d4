#include "core/adapter_lock.h"

#include "core/logging.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexa {

namespace {

constexpr char LOCK_DIR_VARIABLE[] = "VEXA_LOCK_DIR";
constexpr char SYSTEM_LOCK_DIR[] = "/run/lock";
// What a lock file may hold; more is not ours and is not read.
constexpr qsizetype MAX_RECORD = 512;
constexpr qsizetype MAX_PROGRAM_NAME = 64;
// How long a newcomer waits out a monitor's look at an adapter, and how often it tries.
constexpr std::chrono::milliseconds LOOK_GRACE { 3000 };
constexpr std::chrono::milliseconds LOOK_RETRY { 20 };
// The operations that only read an adapter for a moment (a poll, reading a newly seen one).
const QString POLL = QStringLiteral("poll");
const QString READ = QStringLiteral("read");

bool is_a_look(const QString &operation)
{
    return operation == POLL || operation == READ;
}

bool usable_folder(const QString &folder)
{
    if (folder.isEmpty())
        return false;
    const QFileInfo info(folder);
    return info.isDir() && ::access(QFile::encodeName(folder).constData(), W_OK | X_OK) == 0;
}

QString this_program()
{
    if (QCoreApplication::instance())
        if (const QString name = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
            !name.isEmpty())
            return name;
    return QStringLiteral("unknown program");
}

// A text from a lock file, which any local user may have written: printable and short.
QString printable(const QString &text, qsizetype max)
{
    QString out;
    for (const QChar c : text) {
        if (out.size() == max)
            break;
        out += c.isPrint() ? c : QChar(u'?');
    }
    return out;
}

LockHolder read_holder(int fd)
{
    LockHolder holder { QStringLiteral("another program"), 0, {} };
    char buffer[MAX_RECORD];
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
    if (n <= 0)
        return holder;
    const auto record = nlohmann::json::parse(buffer, buffer + n, nullptr, false);
    if (!record.is_object())
        return holder;
    if (const auto it = record.find("program"); it != record.end() && it->is_string()) {
        const QString program
            = printable(QString::fromStdString(it->get<std::string>()), MAX_PROGRAM_NAME);
        if (!program.isEmpty())
            holder.program = program;
    }
    if (const auto it = record.find("pid"); it != record.end() && it->is_number_unsigned())
        holder.pid = static_cast<qint64>(it->get<std::uint32_t>());
    if (const auto it = record.find("operation"); it != record.end() && it->is_string())
        holder.operation
            = printable(QString::fromStdString(it->get<std::string>()), MAX_PROGRAM_NAME);
    return holder;
}

void write_holder(int fd, const QString &operation)
{
    nlohmann::json record;
    record["program"] = this_program().toStdString();
    record["pid"] = static_cast<std::uint32_t>(::getpid());
    record["operation"] = operation.toStdString();
    const std::string text = record.dump() + '\n';
    // Best effort: a lock whose record cannot be written is still a lock.
    if (::ftruncate(fd, 0) == 0)
        (void)!::pwrite(fd, text.data(), text.size(), 0);
}

// Opens (creating) the lock file of `record` without following a link. Throws.
int open_lock_file(const DeviceRecord &record)
{
    const QString path = adapter_lock_file(record);
    const QByteArray name = QFile::encodeName(path);
    int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0 && errno == EACCES) // another user's file that we may not write: locking works
        fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        throw std::runtime_error(QStringLiteral("cannot open the lock file %1: %2")
                                     .arg(path, QString::fromLocal8Bit(std::strerror(errno)))
                                     .toStdString());
    struct stat st = {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw std::runtime_error(
            QStringLiteral("the lock file %1 is not a regular file").arg(path).toStdString());
    }
    // Any user may hold the adapter next and record themselves: the creator opens it to all.
    if (st.st_uid == ::geteuid())
        ::fchmod(fd, 0666);
    return fd;
}

} // namespace

QString adapter_busy_text(const QString &adapter, const LockHolder &holder)
{
    return QStringLiteral("the adapter %1 is in use by %2 (pid %3)")
        .arg(adapter, holder.program)
        .arg(holder.pid);
}

AdapterBusyError::AdapterBusyError(const QString &adapter, const LockHolder &holder)
    : std::runtime_error(adapter_busy_text(adapter, holder).toStdString())
    , _adapter(adapter)
    , _holder(holder)
{ }

QString adapter_lock_folder()
{
    if (const QString chosen = qEnvironmentVariable(LOCK_DIR_VARIABLE); !chosen.isEmpty())
        return chosen;
    if (usable_folder(QString::fromLatin1(SYSTEM_LOCK_DIR)))
        return QString::fromLatin1(SYSTEM_LOCK_DIR);
    if (const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR"); usable_folder(runtime))
        return runtime;
    return QDir::tempPath();
}

QString adapter_name(const DeviceRecord &record)
{
    return QString::fromStdString(record.serial.empty() ? record.path : record.serial);
}

QString adapter_lock_file(const DeviceRecord &record)
{
    // A serial is letters and digits (hid_protocol.h); a path becomes a digest of itself.
    const QString key = !record.serial.empty()
        ? QStringLiteral("serial-") + QString::fromStdString(record.serial)
        : QStringLiteral("path-")
            + QString::fromLatin1(
                QCryptographicHash::hash(QByteArray::fromStdString(record.path),
                    QCryptographicHash::Sha256)
                    .toHex()
                    .left(32));
    return QDir(adapter_lock_folder()).filePath(QStringLiteral("vexa-adapter-%1.lock").arg(key));
}

AdapterLock::~AdapterLock()
{
    release();
}

AdapterLock::AdapterLock(AdapterLock &&other) noexcept
    : _fd(std::exchange(other._fd, -1))
{ }

AdapterLock &AdapterLock::operator=(AdapterLock &&other) noexcept
{
    if (this != &other) {
        release();
        _fd = std::exchange(other._fd, -1);
    }
    return *this;
}

void AdapterLock::release()
{
    if (_fd < 0)
        return;
    // The record is left as it is: whoever takes the lock next writes their own, and a reader
    // only trusts a record while the lock is held.
    ::close(_fd); // also lets go of the lock
    _fd = -1;
}

AdapterLock AdapterLock::take(const DeviceRecord &record, const QString &operation, bool wait)
{
    AdapterLock file(open_lock_file(record)); // closed on every way out but the last
    const int fd = file._fd;
    const auto lock = [fd](int how) {
        int rc = -1;
        do {
            rc = ::flock(fd, how);
        } while (rc != 0 && errno == EINTR);
        return rc == 0 ? 0 : errno;
    };
    int error = lock(LOCK_EX | LOCK_NB);
    // A window's monitor holds an adapter only for a look of a moment: that is waited out
    // rather than refused.
    QElapsedTimer waited;
    waited.start();
    while (error == EWOULDBLOCK && waited.elapsed() < LOOK_GRACE.count()
        && is_a_look(read_holder(fd).operation)) {
        QThread::msleep(LOOK_RETRY.count());
        error = lock(LOCK_EX | LOCK_NB);
    }
    if (error == EWOULDBLOCK) {
        const LockHolder holder = read_holder(fd);
        if (!wait)
            throw AdapterBusyError(adapter_name(record), holder);
        qCInfo(lcDevice, "%s; waiting until it is free",
            qUtf8Printable(adapter_busy_text(adapter_name(record), holder)));
        error = lock(LOCK_EX);
    }
    if (error != 0)
        throw std::runtime_error(QStringLiteral("cannot lock %1: %2")
                                     .arg(adapter_lock_file(record),
                                         QString::fromLocal8Bit(std::strerror(error)))
                                     .toStdString());
    write_holder(fd, operation);
    return file;
}

std::optional<LockHolder> AdapterLock::holder_of(const DeviceRecord &record)
{
    try {
        AdapterLock lock = take(record, POLL, false);
        return std::nullopt; // free: let go again at once
    } catch (const AdapterBusyError &busy) {
        return busy.holder();
    }
}

} // namespace vexa
