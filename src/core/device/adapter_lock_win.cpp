// The adapter lock on Windows. A HID interface cannot be locked apart from opening it, so the
// lock is a byte lock (LockFileEx) on a file named after the adapter in the machine's
// ProgramData, taken far beyond the holder's record so that the record stays readable while
// the lock is held (Windows' byte locks are mandatory). The record names the holder for whoever
// finds the adapter taken. Any local account can create such a file first; it can then make
// others wait, never make two programs write at once: whoever holds the lock holds it on the
// one file that everyone opens.

#include "core/device/adapter_lock_platform.h"

#include "core/local/logging.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace vexa::adapter_lock {

namespace {

constexpr char LOCK_DIR_VARIABLE[] = "VEXA_LOCK_DIR";
// A record is always written as one block of this size at the start of the file, padded with
// spaces: a reader sees the old block or the new one, never a half-cut one.
constexpr qsizetype MAX_RECORD = 512;

HANDLE handle_of(int fd)
{
    return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

QString lock_folder()
{
    if (const QString chosen = qEnvironmentVariable(LOCK_DIR_VARIABLE); !chosen.isEmpty())
        return chosen;
    const QString data = qEnvironmentVariable("ProgramData");
    const QString folder = QDir(data.isEmpty() ? QDir::tempPath() : data)
                               .filePath(QStringLiteral("Kestrune/Vexa Firmware Tool/locks"));
    QDir().mkpath(folder);
    return folder;
}

QString lock_file(const DeviceRecord &record)
{
    // A serial is letters and digits (hid_protocol.h); a path becomes a digest of itself.
    const QString key = !record.serial.empty()
        ? QStringLiteral("serial-") + QString::fromStdString(record.serial)
        : QStringLiteral("path-")
            + QString::fromLatin1(QCryptographicHash::hash(
                QByteArray::fromStdString(record.path), QCryptographicHash::Sha256)
                                      .toHex()
                                      .left(32));
    return QDir(lock_folder()).filePath(QStringLiteral("vexa-adapter-%1.lock").arg(key));
}

void write_block(int fd, const QString &operation)
{
    std::string text;
    if (!operation.isEmpty()) {
        nlohmann::json record;
        const QString program = QCoreApplication::instance()
            ? QFileInfo(QCoreApplication::applicationFilePath()).fileName()
            : QStringLiteral("unknown program");
        record["program"] = program.left(MAX_PROGRAM_NAME).toStdString();
        record["pid"] = static_cast<std::uint32_t>(GetCurrentProcessId());
        record["operation"] = operation.toStdString();
        text = record.dump();
    }
    if (text.size() >= static_cast<std::size_t>(MAX_RECORD))
        text.clear();
    text.resize(static_cast<std::size_t>(MAX_RECORD) - 1, ' ');
    text += '\n';
    OVERLAPPED at = {}; // offset 0
    DWORD n = 0;
    // Best effort: a lock whose record cannot be written is still a lock.
    (void)WriteFile(handle_of(fd), text.data(), static_cast<DWORD>(text.size()), &n, &at);
}

} // namespace

int open(const DeviceRecord &record)
{
    const QString path = lock_file(record);
    const std::wstring name = QDir::toNativeSeparators(path).toStdWString();
    const auto open_with = [&](DWORD access, DWORD disposition) {
        return CreateFileW(name.c_str(), access,
            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    };
    HANDLE file = open_with(GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
    if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
        file = open_with(GENERIC_READ, OPEN_EXISTING); // another user's file: locking works
    if (file == INVALID_HANDLE_VALUE)
        throw std::runtime_error(QStringLiteral("cannot open the lock file %1: %2")
                                     .arg(path, qt_error_string(static_cast<int>(GetLastError())))
                                     .toStdString());
    BY_HANDLE_FILE_INFORMATION info = {};
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info)
        || (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
        CloseHandle(file);
        throw std::runtime_error(
            QStringLiteral("the lock file %1 is not a regular file").arg(path).toStdString());
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDWR | _O_BINARY);
    if (fd < 0) {
        CloseHandle(file);
        throw std::runtime_error(QStringLiteral("cannot open the lock file %1: no descriptor left")
                                     .arg(path)
                                     .toStdString());
    }
    return fd;
}

bool try_lock(int fd, const DeviceRecord &record)
{
    OVERLAPPED at = {};
    at.OffsetHigh = 1; // byte 4 GiB: never part of a record
    if (LockFileEx(
            handle_of(fd), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
        return true;
    const DWORD error = GetLastError();
    if (error == ERROR_LOCK_VIOLATION)
        return false;
    throw std::runtime_error(QStringLiteral("cannot lock %1: %2")
                                 .arg(lock_file(record), qt_error_string(static_cast<int>(error)))
                                 .toStdString());
}

std::optional<LockHolder> holder(int fd, const DeviceRecord &)
{
    char buffer[MAX_RECORD];
    OVERLAPPED at = {}; // offset 0
    DWORD n = 0;
    if (!ReadFile(handle_of(fd), buffer, sizeof buffer, &n, &at) || n == 0)
        return std::nullopt; // nothing written yet: a new holder's moment, or let go
    const auto record = nlohmann::json::parse(buffer, buffer + n, nullptr, false);
    if (!record.is_object() || record.empty())
        return std::nullopt;
    LockHolder holder { QStringLiteral("another program"), 0 };
    if (const auto it = record.find("program"); it != record.end() && it->is_string())
        if (const QString program = program_name(QString::fromStdString(it->get<std::string>()));
            !program.isEmpty())
            holder.program = program;
    if (const auto it = record.find("pid"); it != record.end() && it->is_number_unsigned())
        holder.pid = static_cast<qint64>(it->get<std::uint32_t>());
    return holder;
}

void taken(int fd, const QString &operation)
{
    write_block(fd, operation);
}

void let_go(int fd)
{
    // Blanked while still held, so that the next holder's moment before it writes its record
    // does not show this one.
    write_block(fd, {});
    ::close(fd);
}

void close_unlocked(int fd)
{
    ::close(fd);
}

} // namespace vexa::adapter_lock
