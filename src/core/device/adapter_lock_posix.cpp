// The adapter lock on Linux: flock on the adapter's hidraw node.

#include "core/device/adapter_lock_platform.h"

#include "core/local/logging.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace vexa::adapter_lock {

namespace {

// What the kernel keeps of a program's name in /proc/PID/comm.
constexpr qsizetype COMM_LENGTH = 15;

QString errno_text(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// A file of /proc, which the kernel writes as it is read (its size says 0).
QByteArray read_proc(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The program of process `pid`: its name as the kernel keeps it, in full where the start of
// its command line gives the whole of a name the kernel cut short.
QString program_of(qint64 pid)
{
    const QString proc = QStringLiteral("/proc/%1/").arg(pid);
    QString comm = QString::fromUtf8(read_proc(proc + QStringLiteral("comm"))).trimmed();
    if (comm.isEmpty())
        return QStringLiteral("another program");
    if (comm.size() == COMM_LENGTH) {
        const QByteArray cmdline = read_proc(proc + QStringLiteral("cmdline"));
        const QString first = QString::fromUtf8(cmdline.left(cmdline.indexOf('\0')));
        const QString base = first.mid(first.lastIndexOf(u'/') + 1);
        if (base.startsWith(comm))
            comm = base;
    }
    return program_name(comm);
}

} // namespace

int open(const DeviceRecord &record)
{
    const char *path = record.path.c_str();
    constexpr int flags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    int fd = ::open(path, O_RDONLY | flags);
    if (fd < 0 && (errno == EACCES || errno == EPERM))
        fd = ::open(path, O_WRONLY | flags); // flock needs no particular access
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT || error == ENODEV || error == ENXIO || error == EACCES
            || error == EPERM || error == ENOTDIR) {
            qCDebug(lcDevice, "nothing to lock at %s: %s", path, qUtf8Printable(errno_text(error)));
            return -1;
        }
        throw std::runtime_error(QStringLiteral("cannot open the adapter %1 to lock it: %2")
                                     .arg(adapter_name(record), errno_text(error))
                                     .toStdString());
    }
    struct stat st = {};
    // A hidraw node is a character device; the emulator's nodes are plain files.
    if (::fstat(fd, &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISREG(st.st_mode))) {
        ::close(fd);
        throw std::runtime_error(QStringLiteral("the adapter's path %1 is not a device node")
                                     .arg(QString::fromStdString(record.path))
                                     .toStdString());
    }
    return fd;
}

bool try_lock(int fd, const DeviceRecord &record)
{
    int rc = -1;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0)
        return true;
    if (errno == EWOULDBLOCK)
        return false;
    throw std::runtime_error(QStringLiteral("cannot lock the adapter %1: %2")
                                 .arg(adapter_name(record), errno_text(errno))
                                 .toStdString());
}

std::optional<LockHolder> holder(int fd, const DeviceRecord &)
{
    struct stat st = {};
    if (::fstat(fd, &st) != 0)
        return std::nullopt;
    // "1: FLOCK  ADVISORY  WRITE 4242 00:05:1234 0 EOF"; a waiter's line has "->" after the
    // number. The file is named by its file system's device (hex) and its inode.
    const QByteArray exact = QStringLiteral("%1:%2:%3")
                                 .arg(major(st.st_dev), 2, 16, QLatin1Char('0'))
                                 .arg(minor(st.st_dev), 2, 16, QLatin1Char('0'))
                                 .arg(st.st_ino)
                                 .toLatin1();
    const QByteArray inode = ':' + QByteArray::number(qulonglong(st.st_ino));
    std::optional<qint64> found;
    std::optional<qint64> by_inode; // where the file system shows another device number
    int inode_matches = 0;
    for (const QByteArray &line : read_proc(QStringLiteral("/proc/locks")).split('\n')) {
        const QList<QByteArray> f = line.simplified().split(' ');
        if (f.size() < 6 || f[1] == "->" || f[1] != "FLOCK")
            continue;
        bool ok = false;
        const qint64 pid = f[4].toLongLong(&ok);
        if (!ok)
            continue;
        if (f[5] == exact) {
            found = pid;
            break;
        }
        if (f[5].endsWith(inode)) {
            by_inode = pid;
            ++inode_matches;
        }
    }
    if (!found && inode_matches == 1)
        found = by_inode;
    if (!found)
        return std::nullopt;
    return LockHolder { program_of(*found), *found };
}

void taken(int, const QString &) { }

void let_go(int fd)
{
    ::close(fd); // also lets go of the lock
}

void close_unlocked(int fd)
{
    ::close(fd);
}

} // namespace vexa::adapter_lock
