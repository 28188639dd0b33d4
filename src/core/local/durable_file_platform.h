#pragma once
// What the durable writes need of the platform (durable_file_posix.cpp, durable_file_win.cpp);
// the writing itself is shared (durable_file.cpp). Paths go in as QString: on Linux they become
// the file system's bytes, on Windows wide-character paths for the W calls, so that no path
// passes through the ANSI code page (a Cyrillic profile name on a Western system). Descriptors
// are the C runtime's. Every call returns 0 or a descriptor, or -1 with errno set as POSIX sets
// it: ELOOP for a symbolic link (a reparse point), ENXIO for what is not a regular file.

#include <QString>

namespace vexa::durable::platform {

// The folder that holds .vexatool.
QString home_folder();

enum class Open { read, append };
// A regular file opened without following a link or blocking on a FIFO: for reading, or for
// appending (created private when missing).
int open_file(const QString &path, Open how);
// A new folder; a private one is owner-only.
int make_dir(const QString &path, bool private_folder);
// A new private file named after `pattern`, whose trailing XXXXXX it replaces, opened for
// writing; it never replaces an existing file.
int make_temp(QString &pattern);
int sync_file(int fd);
// Lets everyone read a file or folder that is served to others (a mirror): 0644 and 0755 on
// Linux whatever the umask; on Windows they take the access list of their folder.
int share_file(int fd);
int share_folder(const QString &path);
// Renames `from` over `to`: whatever stands at `to` (a link included) is replaced, never
// written through.
int move_into_place(const QString &from, const QString &to);
int remove_file(const QString &path);
int cut_to(int fd, qint64 size);
// Makes a rename in `folder` durable (where the system needs a step of its own for it).
void sync_folder(const QString &folder);
// Whether the open `fd` is the file that `path` names now.
bool same_file(int fd, const QString &path);

} // namespace vexa::durable::platform
