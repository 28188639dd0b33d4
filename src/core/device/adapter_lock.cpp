#include "core/device/adapter_lock.h"

#include "core/local/logging.h"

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
#include <sys/stat.h>
#include <unistd.h>
#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#else
#include <csignal>
#include <sys/file.h>
#endif

namespace vexa {

namespace {

constexpr char LOCK_DIR_VARIABLE[] = "VEXA_LOCK_DIR";
constexpr char SYSTEM_LOCK_DIR[] = "/run/lock";
// What a lock file may hold; more is not ours and is not read. A record is always written as
// one block of this size at the start of the file, padded with spaces: a reader sees the old
// block or the new one, never an empty or half-cut file.
constexpr qsizetype MAX_RECORD = 512;
constexpr qsizetype MAX_PROGRAM_NAME = 64;
// How long a newcomer waits out a monitor's look at an adapter, and how often it tries.
constexpr std::chrono::milliseconds LOOK_GRACE { 3000 };
constexpr std::chrono::milliseconds LOOK_RETRY { 20 };
// How long a newcomer waits for a new holder to write its record (between taking the lock and
// writing, the file holds nothing or its last holder's record) before naming it as it stands.
constexpr std::chrono::milliseconds RECORD_GRACE { 1000 };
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
#ifdef Q_OS_WIN
    return info.isDir() && info.isWritable();
#else
    return info.isDir() && ::access(QFile::encodeName(folder).constData(), W_OK | X_OK) == 0;
#endif
}

#ifdef Q_OS_WIN
// Windows has no flock: the lock is LockFileEx on one byte far beyond the record, so that the
// record stays readable to others while the lock is held (Windows' byte locks are mandatory).
// The handle lives in a C runtime descriptor and is closed like one; the lock goes with it, and
// with its process. Lock files are shared by every user of the machine under ProgramData.
HANDLE handle_of(int fd)
{
    return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

ssize_t read_record(int fd, char *buffer, std::size_t size)
{
    OVERLAPPED at = {}; // offset 0
    DWORD n = 0;
    return ReadFile(handle_of(fd), buffer, static_cast<DWORD>(size), &n, &at) ? n : -1;
}

void write_block(int fd, const std::string &block)
{
    OVERLAPPED at = {}; // offset 0
    DWORD n = 0;
    (void)WriteFile(handle_of(fd), block.data(), static_cast<DWORD>(block.size()), &n, &at);
}

bool process_is_gone(qint64)
{
    return false; // not asked on Windows: a record is trusted once written
}

// 0, EWOULDBLOCK while another holds it (without `wait`), or a Windows error code.
int lock_file(int fd, bool wait)
{
    OVERLAPPED at = {};
    at.OffsetHigh = 1; // byte 4 GiB: never part of a record
    const DWORD how = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    if (LockFileEx(handle_of(fd), how, 0, 1, 0, &at))
        return 0;
    const DWORD error = GetLastError();
    return error == ERROR_LOCK_VIOLATION ? EWOULDBLOCK : static_cast<int>(error);
}

QString lock_error_text(int error)
{
    return qt_error_string(error);
}

// Opens (creating) `path` for the lock, refusing a link (a reparse point) or anything but a
// regular file; -1 with the reason in `why`.
int open_lock_path(const QString &path, QString &why)
{
    const std::wstring name = QDir::toNativeSeparators(path).toStdWString();
    const auto open = [&](DWORD access, DWORD disposition) {
        return CreateFileW(name.c_str(), access,
            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    };
    HANDLE file = open(GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
    if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
        file = open(GENERIC_READ, OPEN_EXISTING); // another user's file: locking works
    if (file == INVALID_HANDLE_VALUE) {
        why = qt_error_string(static_cast<int>(GetLastError()));
        return -1;
    }
    BY_HANDLE_FILE_INFORMATION info = {};
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info)
        || (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
        CloseHandle(file);
        why = QStringLiteral("it is not a regular file");
        return -1;
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDWR | _O_BINARY);
    if (fd < 0) {
        CloseHandle(file);
        why = QStringLiteral("no descriptor left");
    }
    return fd;
}
#else
ssize_t read_record(int fd, char *buffer, std::size_t size)
{
    return ::pread(fd, buffer, size, 0);
}

void write_block(int fd, const std::string &block)
{
    (void)!::pwrite(fd, block.data(), block.size(), 0);
}

// A record naming a process that no longer exists is its last holder's: the new one has not
// written yet. (A process of another user answers EPERM and counts as alive.)
bool process_is_gone(qint64 pid)
{
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// 0, EWOULDBLOCK while another holds it (without `wait`), or an errno value.
int lock_file(int fd, bool wait)
{
    int rc = -1;
    do {
        rc = ::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

QString lock_error_text(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}
#endif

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

// What a lock file says of its holder. `written` is false while the record cannot be the
// present holder's: nothing, not a record, or a process that is gone.
struct HolderRecord
{
    LockHolder holder { QStringLiteral("another program"), 0, {} };
    bool written = false;
};

HolderRecord read_holder(int fd)
{
    HolderRecord read;
    LockHolder &holder = read.holder;
    char buffer[MAX_RECORD];
    const ssize_t n = read_record(fd, buffer, sizeof buffer);
    if (n <= 0)
        return read;
    const auto record = nlohmann::json::parse(buffer, buffer + n, nullptr, false);
    if (!record.is_object())
        return read;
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
    read.written = !process_is_gone(holder.pid);
    return read;
}

// The record as one block of MAX_RECORD bytes; blank when `operation` is empty (no holder).
std::string record_block(const QString &operation)
{
    std::string text;
    if (!operation.isEmpty()) {
        nlohmann::json record;
        record["program"] = this_program().left(MAX_PROGRAM_NAME).toStdString();
        record["pid"] = static_cast<std::uint32_t>(::getpid());
        record["operation"] = operation.toStdString();
        text = record.dump();
    }
    if (text.size() >= static_cast<std::size_t>(MAX_RECORD))
        text.clear(); // cannot happen with the names above; a blank record beats a cut one
    text.resize(static_cast<std::size_t>(MAX_RECORD) - 1, ' ');
    return text + '\n';
}

void write_holder(int fd, const QString &operation)
{
    // Best effort: a lock whose record cannot be written is still a lock.
    write_block(fd, record_block(operation));
}

// Opens (creating) the lock file of `record` without following a link. Throws.
int open_lock_file(const DeviceRecord &record)
{
    const QString path = adapter_lock_file(record);
#ifdef Q_OS_WIN
    QString why;
    const int fd = open_lock_path(path, why);
    if (fd < 0)
        throw std::runtime_error(
            QStringLiteral("cannot open the lock file %1: %2").arg(path, why).toStdString());
    return fd;
#else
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
#endif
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
#ifdef Q_OS_WIN
    // The machine's shared application data, which every user may add files to.
    if (const QString data = qEnvironmentVariable("ProgramData"); !data.isEmpty()) {
        const QString folder
            = QDir(data).filePath(QStringLiteral("Kestrune/Vexa Firmware Tool/locks"));
        if (QDir().mkpath(folder) && usable_folder(folder))
            return folder;
    }
#endif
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
    const auto path_digest = [&record] {
        const QByteArray digest = QCryptographicHash::hash(
            QByteArray::fromStdString(record.path), QCryptographicHash::Sha256);
        return QString::fromLatin1(digest.toHex().left(32));
    };
    const QString key = !record.serial.empty()
        ? QStringLiteral("serial-") + QString::fromStdString(record.serial)
        : QStringLiteral("path-") + path_digest();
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
    // Blanked while still held, so that the next holder's moment between taking the lock and
    // writing its record does not show this one. A reader only trusts a record while the lock
    // is held.
    write_holder(_fd, {});
    ::close(_fd); // also lets go of the lock
    _fd = -1;
}

AdapterLock AdapterLock::take(const DeviceRecord &record, const QString &operation, bool wait)
{
    // Closed on every way out but the last; not an AdapterLock until locked, for letting go of
    // a lock blanks the record, which only its holder may do.
    struct OpenFile
    {
        int fd;
        ~OpenFile()
        {
            if (fd >= 0)
                ::close(fd);
        }
    } file { open_lock_file(record) };
    const int fd = file.fd;
    int error = lock_file(fd, false);
    // A window's monitor holds an adapter only for a look of a moment: that is waited out
    // rather than refused. So is a new holder's moment before it has written its record.
    QElapsedTimer waited;
    waited.start();
    LockHolder holder;
    while (error == EWOULDBLOCK) {
        const HolderRecord read = read_holder(fd);
        holder = read.holder;
        const bool settling = !read.written && waited.elapsed() < RECORD_GRACE.count();
        const bool looking
            = read.written && is_a_look(holder.operation) && waited.elapsed() < LOOK_GRACE.count();
        if (!settling && !looking)
            break;
        QThread::msleep(LOOK_RETRY.count());
        error = lock_file(fd, false);
    }
    if (error == EWOULDBLOCK) {
        if (!wait)
            throw AdapterBusyError(adapter_name(record), holder);
        qCInfo(lcDevice, "%s; waiting until it is free",
            qUtf8Printable(adapter_busy_text(adapter_name(record), holder)));
        error = lock_file(fd, true);
    }
    if (error != 0)
        throw std::runtime_error(QStringLiteral("cannot lock %1: %2")
                                     .arg(adapter_lock_file(record), lock_error_text(error))
                                     .toStdString());
    AdapterLock lock(std::exchange(file.fd, -1));
    write_holder(fd, operation);
    return lock;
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
