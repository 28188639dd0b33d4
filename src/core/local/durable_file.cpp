#include "core/local/durable_file.h"

#include "core/local/durable_file_platform.h"
#include "core/local/private_trust.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace vexa::durable {

namespace {

using platform::Open;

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
    explicit TempName(QString name)
        : _name(std::move(name))
    { }
    ~TempName()
    {
        if (!_name.isEmpty())
            platform::remove_file(_name);
    }
    TempName(const TempName &) = delete;
    TempName &operator=(const TempName &) = delete;
    void keep() { _name.clear(); }

private:
    QString _name;
};

} // namespace

QString home_folder()
{
    return platform::home_folder();
}

QByteArray temp_suffix()
{
    return QByteArrayLiteral(".tmp-") + QByteArray::number(QCoreApplication::applicationPid())
        + QByteArrayLiteral("-XXXXXX");
}

QString private_root()
{
    return QDir(home_folder()).filePath(QStringLiteral(".vexatool"));
}

bool inside_private_root(const QString &path)
{
    const QString root = QDir::cleanPath(private_root());
    const QString cleaned = QDir::cleanPath(path);
    return cleaned == root || cleaned.startsWith(root + QLatin1Char('/'));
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
        if (platform::make_dir(at, inside_private_root(at)) != 0 && errno != EEXIST)
            throw WriteError(QStringLiteral("cannot create the folder %1: %2")
                                 .arg(shown_path(at), reason(errno, folder_of(at)))
                                 .toStdString());
        // What the umask took away: others must be able to read a served folder.
        if (sharing == Sharing::served && !inside_private_root(at)
            && platform::share_folder(at) != 0)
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

    QString temp
        = folder + QStringLiteral("/.") + existing.fileName() + QString::fromLatin1(temp_suffix());
    Fd fd(platform::make_temp(temp));
    if (fd.get() < 0)
        fail_write(path, errno);
    TempName cleanup(temp);
    if (sharing == Sharing::served && !inside_private_root(path)
        && platform::share_file(fd.get()) != 0)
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
    if (platform::sync_file(fd.get()) != 0)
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
    if (platform::move_into_place(temp, path) != 0)
        fail_write(path, errno);
    cleanup.keep();
    platform::sync_folder(folder);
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
    // A FIFO without a reader fails at once instead of waiting for one; a FIFO with one, or a
    // device node, is refused below.
    Fd fd(platform::open_file(path, Open::append));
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
            (void)!platform::cut_to(fd, after.st_size - written);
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
        if (platform::sync_file(fd.get()) != 0)
            return report(error, write_failure(path, errno));
        if (fresh)
            platform::sync_folder(folder_of(path));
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
    const int fd = platform::open_file(path, Open::read);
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
