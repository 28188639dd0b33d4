#pragma once
// Every file the tool writes goes through here, the way package managers and databases write
// theirs. A replaced file (Block 1 backups, the manifest cache, cached images, settings.json)
// is written into a temporary file beside it, every write checked, the size checked, fsync'd,
// renamed over the old one, and the folder synced; until all of that succeeded the old file is
// what exists, the temporary one is removed, and the write has failed with an error naming the
// file and the system's reason. An appended line (history, log) is written whole or reported
// as failed. Files are never written through a symbolic link, a FIFO or a device node that
// stands where one of ours should be; a replaced file replaces such a thing itself.
//
// ~/.vexatool holds the user's private data: its folders are made 0700 and its files 0600,
// whatever the umask. Reading refuses what is not a regular file (a link, a FIFO) instead of
// following or blocking on it.
// Tested in tests/tst_durable_files.cpp, on a real full file system where the tests run as root.

#include "core/failure.h"

#include <QByteArray>
#include <QFile>
#include <QIODevice>
#include <QString>

#include <functional>
#include <stdexcept>

namespace vexa::durable {

// A write that did not reach the disk whole; the previous file is in place. The text names
// the file and the reason ("no space left on the disk that holds ~/.vexatool").
class WriteError : public Error
{
public:
    explicit WriteError(const std::string &text)
        : Error(FailureKind::unexpected, text)
    { }
};

// A file that could not be read; the text names the file and the reason.
class ReadError : public Error
{
public:
    explicit ReadError(const std::string &text)
        : Error(FailureKind::unexpected, text)
    { }
};

// The folder that holds the private folder: the user's home folder (on Windows the profile
// folder, or VEXA_HOME where that names a folder: tests and portable installs point it there).
QString home_folder();
// The end of a temporary file's name for this process: ".tmp-<pid>-XXXXXX", the six X for the
// file's creation to replace. The writer's process id lets a later run remove a temporary file
// whose writer ended before its rename (leftovers.h).
QByteArray temp_suffix();
// The user's private folder, .vexatool in the home folder.
QString private_root();
// Whether `path` is the private folder or lies inside it.
bool inside_private_root(const QString &path);

// Who may read what is written: `private_data` as said above (and, outside ~/.vexatool,
// folders as the umask has them); `served`, for files that a web server or a file share hands
// to other machines (a mirror), folders made 0755 and files 0644 whatever the umask. Inside
// ~/.vexatool everything is private data.
enum class Sharing { private_data, served };

// Creates `folder` and its missing parents; those inside private_root() (and the root itself)
// are owner-only (0700), and an existing one there is narrowed to that. Throws WriteError.
void make_folder(const QString &folder, Sharing sharing = Sharing::private_data);

// Replaces `path` with what `write` puts into the device it is handed (writes to it are
// unbuffered and checked; a failed one fails the whole write). The folder is made as by
// make_folder. An exception from `write` leaves the old file in place and passes on.
// Throws WriteError.
void replace(const QString &path, const std::function<void(QIODevice &)> &write,
    Sharing sharing = Sharing::private_data);
void replace(const QString &path, const QByteArray &bytes, Sharing sharing = Sharing::private_data);

// Whether an appended line must have reached the disk before the call returns (a journal's
// record of intent), or may wait for the system's own write-back (a log line).
enum class Sync { none, to_disk };

// Appends `line` (which ends in a newline) to `path` in one write, creating it 0600: the whole
// line or a failure. Never follows a link or blocks on a FIFO. With Sync::to_disk the file (and
// the folder, for a file made now) is synced before it returns. False with the reason in `error`.
bool append_line(
    const QString &path, const QByteArray &line, QString *error = nullptr, Sync sync = Sync::none);
// The two halves of append_line for a file kept open (the log): a descriptor opened for
// appending (-1 with the reason in `error`), and one line written whole to it.
int open_for_append(const QString &path, QString *error = nullptr);
bool write_line(int fd, const QString &path, const QByteArray &line, QString *error = nullptr);

// Opens an existing regular file for reading without blocking: a FIFO, a device node, a folder
// or a symbolic link is refused. False with the reason in `error` (which names the file).
bool open_for_reading(QFile &file, const QString &path, QString *error = nullptr);

// Reads a whole regular file of at most `max_bytes` bytes. Throws ReadError.
QByteArray read_all(const QString &path, qint64 max_bytes);

// The file name as the user reads it in messages: on Linux with the home folder written as "~",
// on Windows whole, with backslashes.
QString shown_path(const QString &path);

// The system's reason for `error_number` as the user reads it, for a file in `folder`.
QString reason(int error_number, const QString &folder);

} // namespace vexa::durable
