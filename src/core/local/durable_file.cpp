#include "core/local/durable_file.h"

#include "core/local/leftovers.h"
#include "core/local/private_trust.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef Q_OS_WIN
#include <QRandomGenerator>

#include <io.h>
#include <windows.h>
#endif

namespace vexa::durable {

namespace {

constexpr int PRIVATE_FOLDER = 0700;
constexpr int PRIVATE_FILE = 0600;
constexpr int SERVED_FOLDER = 0755;
constexpr int SERVED_FILE = 0644;

#ifdef Q_OS_WIN
// The Windows form of the calls below that POSIX has and Windows lacks. Descriptors are the C
// runtime's over handles opened here (never inherited); a link (a reparse point), a folder or
// anything but a disk file is refused where POSIX refuses a link, a FIFO or a device. A file
// reaches the disk with FlushFileBuffers and replaces the old one with MoveFileEx, written
// through. The folders in the user's profile are private to the user by their access lists,
// so there are no modes to set.
constexpr int O_CLOEXEC = 0;
constexpr int O_NOFOLLOW = 0;
constexpr int O_NONBLOCK = 0;

std::wstring wide(const QByteArray &native_path)
{
    return QDir::toNativeSeparators(QFile::decodeName(native_path)).toStdWString();
}

int errno_of(DWORD error)
{
    switch (error) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_WRITE_PROTECT:
        return EROFS;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return EACCES;
    case ERROR_FILE_NOT_FOUND:
        return ENOENT;
    case ERROR_PATH_NOT_FOUND:
        return ENOTDIR;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    default:
        return EIO;
    }
}

// As open(2) for the flags used here; errno ELOOP for a link, ENXIO for what is not a file.
int open_file(const char *path, int flags, int = 0)
{
    const bool writing = (flags & O_WRONLY) != 0;
    const HANDLE file = CreateFileW(wide(path).c_str(), writing ? GENERIC_WRITE : GENERIC_READ,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        (flags & O_CREAT) ? OPEN_ALWAYS : OPEN_EXISTING,
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        errno = errno_of(GetLastError());
        return -1;
    }
    BY_HANDLE_FILE_INFORMATION info = {};
    const bool disk_file = GetFileType(file) == FILE_TYPE_DISK
        && GetFileInformationByHandle(file, &info)
        && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    if (!disk_file || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        CloseHandle(file);
        errno = disk_file ? ELOOP : ENXIO;
        return -1;
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file),
        (writing ? _O_WRONLY : _O_RDONLY) | (flags & O_APPEND) | _O_BINARY);
    if (fd < 0)
        CloseHandle(file);
    return fd;
}

int make_dir(const char *path, int)
{
    if (CreateDirectoryW(wide(path).c_str(), nullptr))
        return 0;
    errno = errno_of(GetLastError());
    return -1;
}

// A new temporary file of the name's pattern (its trailing XXXXXX replaced), as mkostemp.
int make_temp(QByteArray &pattern)
{
    const qsizetype stem = pattern.size() - 6;
    for (int attempt = 0; attempt < 100; ++attempt) {
        pattern.replace(stem, 6,
            QByteArray::number(QRandomGenerator::system()->bounded(0x1000000), 16)
                .rightJustified(6, '0'));
        const HANDLE file = CreateFileW(wide(pattern).c_str(), GENERIC_WRITE, 0, nullptr,
            CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            const int fd
                = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_BINARY);
            if (fd < 0)
                CloseHandle(file);
            return fd;
        }
        if (GetLastError() != ERROR_FILE_EXISTS) {
            errno = errno_of(GetLastError());
            return -1;
        }
    }
    errno = EEXIST;
    return -1;
}

// Files served to others take the access list of their folder.
int share_file(int, int)
{
    return 0;
}

int share_folder(const char *, int)
{
    return 0;
}

int sync_file(int fd)
{
    if (FlushFileBuffers(reinterpret_cast<HANDLE>(::_get_osfhandle(fd))))
        return 0;
    errno = errno_of(GetLastError());
    return -1;
}

int move_into_place(const char *from, const char *to)
{
    if (MoveFileExW(wide(from).c_str(), wide(to).c_str(),
            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return 0;
    errno = errno_of(GetLastError());
    return -1;
}

int cut_to(int fd, qint64 size)
{
    return ::_chsize_s(fd, size) == 0 ? 0 : -1;
}

// MOVEFILE_WRITE_THROUGH has made the new name durable.
void sync_folder(const QString &) { }
#else
int open_file(const char *path, int flags, int mode = 0)
{
    return ::open(path, flags, mode);
}

int make_dir(const char *path, int mode)
{
    return ::mkdir(path, static_cast<mode_t>(mode));
}

int make_temp(QByteArray &pattern)
{
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC); // O_EXCL, 0600
    if (fd >= 0)
        ::fchmod(fd, PRIVATE_FILE);
    return fd;
}

int share_file(int fd, int mode)
{
    return ::fchmod(fd, static_cast<mode_t>(mode));
}

int share_folder(const char *path, int mode)
{
    return ::chmod(path, static_cast<mode_t>(mode));
}

int sync_file(int fd)
{
    return ::fsync(fd);
}

int move_into_place(const char *from, const char *to)
{
    return ::rename(from, to);
}

int cut_to(int fd, qint64 size)
{
    return ::ftruncate(fd, static_cast<off_t>(size));
}

void sync_folder(const QString &folder);
#endif

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

QString folder_of(const QString &path)
{
    return QFileInfo(path).absolutePath();
}

QString write_failure(const QString &path, const QString &why)
{
    return QStringLiteral("cannot write %1: %2").arg(shown_path(path), why);
}

QString write_failure(const QString &path, int error_number)
{
    return write_failure(path, reason(error_number, folder_of(path)));
}

// Sets `error` (when given) to `text`; false, for the callers' returns.
bool report(QString *error, const QString &text)
{
    if (error)
        *error = text;
    return false;
}

[[noreturn]] void fail_write(const QString &path, const QString &why)
{
    throw WriteError(write_failure(path, why).toStdString());
}

[[noreturn]] void fail_write(const QString &path, int error_number)
{
    throw WriteError(write_failure(path, error_number).toStdString());
}

// A descriptor closed on every path.
class Fd
{
public:
    explicit Fd(int fd = -1)
        : _fd(fd)
    { }
    ~Fd()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return _fd; }
    int release()
    {
        const int fd = _fd;
        _fd = -1;
        return fd;
    }
    // Closes now and reports whether the close succeeded (NFS and others report late errors
    // only there).
    int close()
    {
        const int rc = ::close(_fd);
        _fd = -1;
        return rc == 0 ? 0 : errno;
    }

private:
    int _fd;
};

// Writes everything or returns the errno of the failure.
int write_all(int fd, const char *data, qint64 size)
{
    qint64 done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, static_cast<std::size_t>(size - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return EIO;
        done += n;
    }
    return 0;
}

// The temporary file handed to a writer: unbuffered, each write checked and counted, the first
// failure kept.
class TempDevice final : public QIODevice
{
public:
    explicit TempDevice(int fd)
        : _fd(fd)
    {
        QIODevice::open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    }
    int failure() const { return _failure; }
    qint64 written() const { return _written; }
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *data, qint64 size) override
    {
        if (_failure == 0)
            _failure = write_all(_fd, data, size);
        if (_failure != 0) {
            setErrorString(QString::fromLocal8Bit(std::strerror(_failure)));
            return -1;
        }
        _written += size;
        return size;
    }

private:
    int _fd;
    int _failure = 0;
    qint64 _written = 0;
};

// Removes the temporary file unless it was renamed into place.
class TempName
{
public:
    explicit TempName(QByteArray name)
        : _name(std::move(name))
    { }
    ~TempName()
    {
        if (!_name.isEmpty())
            ::unlink(_name.constData());
    }
    TempName(const TempName &) = delete;
    TempName &operator=(const TempName &) = delete;
    void keep() { _name.clear(); }

private:
    QByteArray _name;
};

#ifndef Q_OS_WIN
void sync_folder(const QString &folder)
{
    const Fd fd(::open(native(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A folder that cannot be opened for syncing (some file systems) is not a failed write:
    // the rename itself has happened.
    if (fd.get() >= 0)
        ::fsync(fd.get());
}
#endif

} // namespace

QString private_root()
{
    return QDir(QDir::homePath()).filePath(QStringLiteral(".vexatool"));
}

bool inside_private_root(const QString &path)
{
    const QString root = QDir::cleanPath(private_root());
    const QString cleaned = QDir::cleanPath(path);
    return cleaned == root || cleaned.startsWith(root + QLatin1Char('/'));
}

QString shown_path(const QString &path)
{
    const QString home = QDir::cleanPath(QDir::homePath());
    const QString cleaned = QDir::cleanPath(path);
    if (!home.isEmpty() && home != QLatin1String("/")
        && (cleaned == home || cleaned.startsWith(home + QLatin1Char('/'))))
        return QLatin1Char('~') + cleaned.mid(home.size());
    return cleaned;
}

QString reason(int error_number, const QString &folder)
{
    const QString where = shown_path(folder);
    switch (error_number) {
    case ENOSPC:
        return QStringLiteral("no space left on the disk that holds %1").arg(where);
#ifdef EDQUOT
    case EDQUOT:
        return QStringLiteral("the disk quota is used up on the disk that holds %1").arg(where);
#endif
    case EROFS:
        return QStringLiteral("the disk that holds %1 is read-only").arg(where);
    case EIO:
        return QStringLiteral("input/output error on the disk that holds %1").arg(where);
    case ENOTDIR:
        return QStringLiteral("a file stands where a folder of %1 belongs").arg(where);
    default:
        return QString::fromLocal8Bit(std::strerror(error_number));
    }
}

void make_folder(const QString &folder, Sharing sharing)
{
    const QString target = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    // Each missing component, from the top down; the private ones owner-only.
    QStringList missing;
    for (QString at = target; !QFileInfo::exists(at); at = folder_of(at)) {
        missing.prepend(at);
        if (at == folder_of(at))
            break;
    }
    for (const QString &at : missing) {
        const bool served = sharing == Sharing::served && !inside_private_root(at);
        const int mode = inside_private_root(at) ? PRIVATE_FOLDER : served ? SERVED_FOLDER : 0777;
        if (make_dir(native(at).constData(), mode) != 0 && errno != EEXIST)
            throw WriteError(QStringLiteral("cannot create the folder %1: %2")
                                 .arg(shown_path(at), reason(errno, folder_of(at)))
                                 .toStdString());
        // What the umask took away: others must be able to read a served folder.
        if (served && share_folder(native(at).constData(), mode) != 0)
            throw WriteError(QStringLiteral("cannot let others read the folder %1: %2")
                                 .arg(shown_path(at), reason(errno, folder_of(at)))
                                 .toStdString());
    }
    if (!QFileInfo(target).isDir())
        throw WriteError(
            QStringLiteral("cannot create the folder %1: a file of that name is in the way")
                .arg(shown_path(target))
                .toStdString());
    // The private folders on the way, made now or earlier, from the top down: the user's own,
    // written by no one else, and owner-only whatever the umask took away.
    QStringList private_ones;
    for (QString at = target; inside_private_root(at); at = folder_of(at)) {
        private_ones.prepend(at);
        if (at == folder_of(at))
            break;
    }
    for (const QString &at : private_ones)
        if (const QString problem = secure_folder(at); !problem.isEmpty())
            throw WriteError(problem.toStdString());
}

void replace(const QString &path, const std::function<void(QIODevice &)> &write, Sharing sharing)
{
    const QString folder = folder_of(path);
    make_folder(folder, sharing);
    const QFileInfo existing(path);
    if (existing.isDir() && !existing.isSymLink())
        fail_write(path, QStringLiteral("a folder of that name is in the way"));

    // The writer's process id is in the name: a later run removes a temporary file whose
    // writer has ended without renaming it (leftovers.h).
    QByteArray temp
        = native(folder + QStringLiteral("/.") + existing.fileName()) + leftovers::temp_suffix();
    Fd fd(make_temp(temp));
    if (fd.get() < 0)
        fail_write(path, errno);
    TempName cleanup(temp);
    if (sharing == Sharing::served && !inside_private_root(path)
        && share_file(fd.get(), SERVED_FILE) != 0)
        fail_write(path, errno);

    TempDevice device(fd.get());
    try {
        write(device);
    } catch (const std::exception &) {
        if (device.failure() == 0)
            throw; // the writer's own error
        // The writer stopped at a failed write: the system's reason is the one to give.
    }
    if (device.failure() != 0)
        fail_write(path, device.failure());
    if (sync_file(fd.get()) != 0)
        fail_write(path, errno);
    struct stat st = {};
    if (::fstat(fd.get(), &st) != 0)
        fail_write(path, errno);
    if (static_cast<qint64>(st.st_size) != device.written())
        fail_write(path,
            QStringLiteral("%1 bytes reached the disk of %2 written")
                .arg(static_cast<qint64>(st.st_size))
                .arg(device.written()));
    if (const int error = fd.close(); error != 0)
        fail_write(path, error);
    // rename() replaces a link, a FIFO or a device node standing at `path` itself and never
    // writes through it.
    if (move_into_place(temp.constData(), native(path).constData()) != 0)
        fail_write(path, errno);
    cleanup.keep();
    sync_folder(folder);
}

void replace(const QString &path, const QByteArray &bytes, Sharing sharing)
{
    // A failed write is kept by the device and reported with its reason by replace().
    replace(
        path, [&](QIODevice &file) { file.write(bytes); }, sharing);
}

int open_for_append(const QString &path, QString *error)
{
    const auto fail = [&](const QString &why) {
        report(error, write_failure(path, why));
        return -1;
    };
    try {
        make_folder(folder_of(path));
    } catch (const WriteError &e) {
        report(error, QString::fromUtf8(e.what()));
        return -1;
    }
    // O_NONBLOCK: a FIFO without a reader fails at once instead of waiting for one; a FIFO
    // with one, or a device node, is refused below.
    Fd fd(open_file(native(path).constData(),
        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, PRIVATE_FILE));
    if (fd.get() < 0)
        return fail(errno == ELOOP ? QStringLiteral("it is a symbolic link")
                : errno == ENXIO   ? QStringLiteral("it is not a regular file")
                                   : reason(errno, folder_of(path)));
    struct stat st = {};
    if (::fstat(fd.get(), &st) != 0)
        return fail(reason(errno, folder_of(path)));
    if (!S_ISREG(st.st_mode))
        return fail(QStringLiteral("it is not a regular file"));
    if (const QString problem = untrusted_file(fd.get(), path); !problem.isEmpty())
        return report(error, problem), -1;
    return fd.release();
}

bool write_line(int fd, const QString &path, const QByteArray &line, QString *error)
{
    const auto fail
        = [&](int error_number) { return report(error, write_failure(path, error_number)); };
    // One write of the whole line: with O_APPEND it lands after every other writer's line.
    ssize_t written = -1;
    do {
        written = ::write(fd, line.constData(), static_cast<std::size_t>(line.size()));
    } while (written < 0 && errno == EINTR);
    if (written < 0)
        return fail(errno);
    if (written != line.size()) {
        // The disk filled up part-way: the torn piece is cut back off, so no half line stays.
        struct stat after = {};
        if (::fstat(fd, &after) == 0 && after.st_size >= written)
            (void)!cut_to(fd, after.st_size - written);
        return fail(ENOSPC);
    }
    return true;
}

bool append_line(const QString &path, const QByteArray &line, QString *error, Sync sync)
{
    const bool fresh = sync == Sync::to_disk && !QFileInfo::exists(path);
    Fd fd(open_for_append(path, error));
    if (fd.get() < 0 || !write_line(fd.get(), path, line, error))
        return false;
    if (sync == Sync::to_disk) {
        if (sync_file(fd.get()) != 0)
            return report(error, write_failure(path, errno));
        if (fresh)
            sync_folder(folder_of(path));
    }
    if (const int close_error = fd.close(); close_error != 0)
        return report(error, write_failure(path, close_error));
    return true;
}

bool open_for_reading(QFile &file, const QString &path, QString *error)
{
    const auto fail = [&](const QString &why) {
        return report(error, QStringLiteral("cannot read %1: %2").arg(shown_path(path), why));
    };
    if (path.startsWith(QLatin1Char(':'))) { // a resource built into the program
        file.setFileName(path);
        return file.open(QIODevice::ReadOnly) || fail(file.errorString());
    }
    const int fd
        = open_file(native(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0)
        return fail(errno == ELOOP ? QStringLiteral("it is a symbolic link")
                                   : QString::fromLocal8Bit(std::strerror(errno)));
    struct stat st = {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(QStringLiteral("it is not a regular file"));
    }
    if (const QString problem = untrusted_file(fd, path); !problem.isEmpty()) {
        ::close(fd);
        return report(error, problem);
    }
    // Regular files ignore O_NONBLOCK; the descriptor is handed over as it is.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return fail(file.errorString());
    }
    return true;
}

QByteArray read_all(const QString &path, qint64 max_bytes)
{
    QFile file;
    QString error;
    if (!open_for_reading(file, path, &error))
        throw ReadError(error.toStdString());
    if (file.size() > max_bytes)
        throw ReadError(QStringLiteral("cannot read %1: %2 bytes is over the limit of %3")
                            .arg(shown_path(path))
                            .arg(file.size())
                            .arg(max_bytes)
                            .toStdString());
    // Read in pieces, one byte past the limit at most: read(n) would reserve n bytes up front.
    QByteArray bytes;
    bytes.reserve(static_cast<qsizetype>(file.size()));
    char piece[16 * 1024];
    while (bytes.size() <= max_bytes) {
        const qint64 n = file.read(piece, sizeof piece);
        if (n < 0)
            throw ReadError(QStringLiteral("cannot read %1: %2")
                                .arg(shown_path(path), file.errorString())
                                .toStdString());
        if (n == 0)
            break;
        bytes.append(piece, static_cast<qsizetype>(n));
    }
    if (bytes.size() > max_bytes)
        throw ReadError(QStringLiteral("cannot read %1: it grew over the limit of %2 bytes")
                            .arg(shown_path(path))
                            .arg(max_bytes)
                            .toStdString());
    return bytes;
}

} // namespace vexa::durable
