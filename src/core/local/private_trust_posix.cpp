#include "core/local/private_trust.h"

#include "core/local/durable_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexa::durable {

namespace {

constexpr mode_t PRIVATE_FOLDER = 0700;
constexpr mode_t PRIVATE_FILE = 0600;
// How deep and how wide the walk goes: the tool's own tree is three levels and a few dozen
// entries; anything beyond is not the tool's and is left alone.
constexpr int MAX_DEPTH = 6;
constexpr int MAX_ENTRIES = 10000;

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

// What is wrong with `st` at `path`; empty when it is the user's own, written by no one else,
// of the kind wanted, and (a file) has one name.
QString judge(const struct stat &st, const QString &path, bool folder)
{
    const QString shown = shown_path(path);
    if (S_ISLNK(st.st_mode))
        return QStringLiteral("%1 is a symbolic link, and the tool follows no link in its private "
                              "folder; remove the link (rm %1)")
            .arg(shown);
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
        return QStringLiteral("%1 is not a %2; remove it (rm %1)")
            .arg(shown, folder ? QStringLiteral("folder") : QStringLiteral("regular file"));
    if (st.st_uid != ::geteuid())
        return QStringLiteral("%1 belongs to another user (uid %2), so the tool trusts nothing in "
                              "it; move it aside (mv %1 %1.untrusted) and start again")
            .arg(shown)
            .arg(st.st_uid);
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return QStringLiteral("%1 can be written by other users, so the tool trusts nothing in "
                              "it; make it yours alone (chmod go-w %1) and check what it holds")
            .arg(shown);
    if (!folder && st.st_nlink != 1)
        return QStringLiteral("%1 has %2 names (hard links), so it could be another file than "
                              "the tool's own; remove it (rm %1)")
            .arg(shown)
            .arg(st.st_nlink);
    return {};
}

// The folders from the private folder down to the one holding `path`, looked at without
// following a link: the first problem, or empty.
QString untrusted_folders(const QString &path)
{
    QStringList chain;
    for (QString at = QFileInfo(path).absolutePath(); inside_private_root(at);
         at = QFileInfo(at).absolutePath()) {
        chain.prepend(at);
        if (at == QFileInfo(at).absolutePath())
            break;
    }
    for (const QString &folder : chain) {
        struct stat st = {};
        if (::lstat(native(folder).constData(), &st) != 0)
            continue; // not made yet
        if (QString problem = judge(st, folder, true); !problem.isEmpty())
            return problem;
    }
    return {};
}

// Narrows the entry at `name` in the open folder `dir` to `mode` through a descriptor of its
// own, opened without following a link.
void narrow(int dir, const char *name, mode_t mode, bool folder)
{
    const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (folder ? O_DIRECTORY : 0);
    const int fd = ::openat(dir, name, flags);
    if (fd < 0)
        return;
    struct stat st = {};
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 07777) != mode
        && (folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)))
        (void)::fchmod(fd, mode);
    ::close(fd);
}

// Walks the open folder `dir` (at `path`): the first problem, or empty.
QString walk(int dir, const QString &path, int depth, int &entries)
{
    DIR *listing = ::fdopendir(::dup(dir));
    if (!listing)
        return {};
    QString problem;
    while (const dirent *entry = ::readdir(listing)) {
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        if (++entries > MAX_ENTRIES)
            break;
        const QString at = path + QLatin1Char('/') + QFile::decodeName(name);
        struct stat st = {};
        if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        const bool folder = S_ISDIR(st.st_mode);
        problem = judge(st, at, folder);
        if (!problem.isEmpty())
            break;
        narrow(dir, name, folder ? PRIVATE_FOLDER : PRIVATE_FILE, folder);
        if (folder && depth < MAX_DEPTH) {
            const int sub = ::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_DIRECTORY);
            if (sub >= 0) {
                problem = walk(sub, at, depth + 1, entries);
                ::close(sub);
                if (!problem.isEmpty())
                    break;
            }
        }
    }
    ::closedir(listing);
    return problem;
}

} // namespace

QString secure_folder(const QString &path)
{
    if (QString above = untrusted_folders(path); !above.isEmpty())
        return above;
    const int fd
        = ::open(native(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_DIRECTORY);
    if (fd < 0) {
        struct stat st = {};
        if (::lstat(native(path).constData(), &st) == 0)
            return judge(st, path, true);
        return {}; // gone: whoever makes it next makes it private
    }
    struct stat st = {};
    QString problem;
    if (::fstat(fd, &st) == 0) {
        problem = judge(st, path, true);
        if (problem.isEmpty() && (st.st_mode & 07777) != PRIVATE_FOLDER)
            (void)::fchmod(fd, PRIVATE_FOLDER);
    }
    ::close(fd);
    return problem;
}

QString untrusted_file(int fd, const QString &path)
{
    if (!inside_private_root(path))
        return {};
    if (QString above = untrusted_folders(path); !above.isEmpty())
        return above;
    struct stat st = {};
    if (::fstat(fd, &st) != 0)
        return {};
    return judge(st, path, false);
}

QString check_private_folder()
{
    const QString root = QDir::cleanPath(private_root());
    struct stat st = {};
    if (::lstat(native(root).constData(), &st) != 0)
        return {}; // made private when first needed
    if (S_ISREG(st.st_mode))
        return {}; // no folder can be made there: every write says so, nothing is read
    if (QString problem = secure_folder(root); !problem.isEmpty())
        return problem;
    const int dir
        = ::open(native(root).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_DIRECTORY);
    if (dir < 0)
        return {};
    int entries = 0;
    const QString problem = walk(dir, root, 1, entries);
    ::close(dir);
    return problem;
}

} // namespace vexa::durable
