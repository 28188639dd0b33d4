// The Windows side of the durable writes (durable_file_platform.h). Every path goes to the
// wide-character calls (CreateFileW, CreateDirectoryW, MoveFileExW, DeleteFileW), never through
// the ANSI code page; long ones get the \\?\ form. Descriptors are the C runtime's over handles
// opened here (never inherited). A link (a reparse point), a folder or anything but a disk file
// is refused where POSIX refuses a link, a FIFO or a device. A file reaches the disk with
// FlushFileBuffers and replaces the old one with MoveFileEx, written through, which also makes
// the new name durable. The folders in the user's profile are private to the user by their
// access lists, so there are no modes to set.

#include "core/local/durable_file.h"
#include "core/local/durable_file_platform.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace vexa::durable {

namespace {

// The home folder tests and portable installs choose; the profile folder otherwise.
constexpr char HOME_VARIABLE[] = "VEXA_HOME";
// Paths this long and longer take the \\?\ form, which has no length limit.
constexpr qsizetype LONG_PATH = MAX_PATH - 12;

std::wstring wide(const QString &path)
{
    QString native = QDir::toNativeSeparators(QDir::cleanPath(path));
    if (native.size() >= LONG_PATH && QDir::isAbsolutePath(path)) {
        if (native.startsWith(QLatin1String("\\\\")))
            native = QStringLiteral("\\\\?\\UNC\\") + native.mid(2);
        else
            native.prepend(QLatin1String("\\\\?\\"));
    }
    return native.toStdWString();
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
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    default:
        return EIO;
    }
}

// -1, with errno from the last Windows error.
int failed()
{
    errno = errno_of(GetLastError());
    return -1;
}

// A C runtime descriptor over `file`, which it then owns; -1 (the handle closed) when none is
// left.
int descriptor_of(HANDLE file, int flags)
{
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), flags | _O_BINARY);
    if (fd < 0)
        CloseHandle(file);
    return fd;
}

HANDLE handle_of(int fd)
{
    return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

} // namespace

QString shown_path(const QString &path)
{
    return QDir::toNativeSeparators(QDir::cleanPath(path));
}

namespace platform {

QString home_folder()
{
    const QString chosen = qEnvironmentVariable(HOME_VARIABLE);
    if (!chosen.isEmpty() && QDir::isAbsolutePath(chosen))
        return QDir::cleanPath(QDir::fromNativeSeparators(chosen));
    return QDir::homePath();
}

int open_file(const QString &path, Open how)
{
    const bool append = how == Open::append;
    const HANDLE file = CreateFileW(wide(path).c_str(), append ? GENERIC_WRITE : GENERIC_READ,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        append ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
        nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return failed();
    BY_HANDLE_FILE_INFORMATION info = {};
    const bool disk_file = GetFileType(file) == FILE_TYPE_DISK
        && GetFileInformationByHandle(file, &info)
        && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    if (!disk_file || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        CloseHandle(file);
        errno = disk_file ? ELOOP : ENXIO;
        return -1;
    }
    return descriptor_of(file, append ? _O_WRONLY | _O_APPEND : _O_RDONLY);
}

int make_dir(const QString &path, bool)
{
    return CreateDirectoryW(wide(path).c_str(), nullptr) ? 0 : failed();
}

int share_file(int)
{
    return 0;
}

int share_folder(const QString &)
{
    return 0;
}

int make_temp(QString &pattern)
{
    const qsizetype stem = pattern.size() - 6;
    for (int attempt = 0; attempt < 100; ++attempt) {
        pattern.replace(stem, 6,
            QString::number(QRandomGenerator::system()->bounded(0x1000000), 16)
                .rightJustified(6, QLatin1Char('0')));
        const HANDLE file = CreateFileW(wide(pattern).c_str(), GENERIC_WRITE, 0, nullptr,
            CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE)
            return descriptor_of(file, _O_WRONLY);
        if (GetLastError() != ERROR_FILE_EXISTS)
            return failed();
    }
    errno = EEXIST;
    return -1;
}

int sync_file(int fd)
{
    return FlushFileBuffers(handle_of(fd)) ? 0 : failed();
}

int move_into_place(const QString &from, const QString &to)
{
    return MoveFileExW(wide(from).c_str(), wide(to).c_str(),
               MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
        ? 0
        : failed();
}

int remove_file(const QString &path)
{
    return DeleteFileW(wide(path).c_str()) ? 0 : failed();
}

int cut_to(int fd, qint64 size)
{
    return ::_chsize_s(fd, size) == 0 ? 0 : -1;
}

void sync_folder(const QString &) { }

bool same_file(int fd, const QString &path)
{
    BY_HANDLE_FILE_INFORMATION open_file = {};
    BY_HANDLE_FILE_INFORMATION named = {};
    if (!GetFileInformationByHandle(handle_of(fd), &open_file))
        return false;
    const HANDLE file = CreateFileW(wide(path).c_str(), 0,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const bool ok = GetFileInformationByHandle(file, &named);
    CloseHandle(file);
    return ok && open_file.dwVolumeSerialNumber == named.dwVolumeSerialNumber
        && open_file.nFileIndexHigh == named.nFileIndexHigh
        && open_file.nFileIndexLow == named.nFileIndexLow;
}

} // namespace platform
} // namespace vexa::durable
