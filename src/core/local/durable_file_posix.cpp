// The POSIX side of the durable writes (durable_file_platform.h): the system calls by name, on
// the paths' file-system bytes; fsync of the folder after a rename.

#include "core/local/durable_file.h"
#include "core/local/durable_file_platform.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexa::durable {

namespace {

constexpr mode_t PRIVATE_FOLDER = 0700;
constexpr mode_t PRIVATE_FILE = 0600;

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

} // namespace

QString shown_path(const QString &path)
{
    const QString home = QDir::cleanPath(platform::home_folder());
    const QString cleaned = QDir::cleanPath(path);
    if (!home.isEmpty() && home != QLatin1String("/")
        && (cleaned == home || cleaned.startsWith(home + QLatin1Char('/'))))
        return QLatin1Char('~') + cleaned.mid(home.size());
    return cleaned;
}

namespace platform {

QString home_folder()
{
    return QDir::homePath();
}

int open_file(const QString &path, Open how)
{
    // O_NONBLOCK: a FIFO without a reader fails at once instead of waiting for one; a FIFO
    // with one, or a device node, is refused by the caller's fstat.
    constexpr int always = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    if (how == Open::read)
        return ::open(native(path).constData(), O_RDONLY | always);
    return ::open(native(path).constData(), O_WRONLY | O_APPEND | O_CREAT | always, PRIVATE_FILE);
}

int make_dir(const QString &path, bool private_folder)
{
    return ::mkdir(native(path).constData(), private_folder ? PRIVATE_FOLDER : 0777);
}

int share_file(int fd)
{
    return ::fchmod(fd, 0644);
}

int share_folder(const QString &path)
{
    return ::chmod(native(path).constData(), 0755);
}

int make_temp(QString &pattern)
{
    QByteArray name = native(pattern);
    const int fd = ::mkostemp(name.data(), O_CLOEXEC); // O_EXCL, 0600
    if (fd >= 0) {
        ::fchmod(fd, PRIVATE_FILE);
        pattern = QFile::decodeName(name);
    }
    return fd;
}

int sync_file(int fd)
{
    return ::fsync(fd);
}

int move_into_place(const QString &from, const QString &to)
{
    return ::rename(native(from).constData(), native(to).constData());
}

int remove_file(const QString &path)
{
    return ::unlink(native(path).constData());
}

int cut_to(int fd, qint64 size)
{
    return ::ftruncate(fd, static_cast<off_t>(size));
}

void sync_folder(const QString &folder)
{
    const int fd = ::open(native(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be opened for syncing (some file systems) is not a failed write:
    // the rename itself has happened.
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

bool same_file(int fd, const QString &path)
{
    struct stat open_file = {};
    struct stat named = {};
    return ::fstat(fd, &open_file) == 0 && ::stat(native(path).constData(), &named) == 0
        && open_file.st_ino == named.st_ino && open_file.st_dev == named.st_dev;
}

} // namespace platform
} // namespace vexa::durable
