// The POSIX side of leftovers.h: the folders are walked through descriptors (openat, fstatat
// without following links, unlinkat), so that a link put in place of a folder or a file of
// ours leads nowhere.

#include "core/local/leftovers.h"

#include "core/local/logging.h"

#include <QFile>

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace vexa {

namespace {

// ~/.vexatool, cache/firmware, backups/<serial>: nothing of ours lies deeper.
constexpr int MAX_DEPTH = 3;

int remove_in(int folder, int depth)
{
    DIR *dir = ::fdopendir(folder); // owns `folder` from here
    if (!dir) {
        ::close(folder);
        return 0;
    }
    int removed = 0;
    const uid_t me = ::getuid();
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        struct stat st = {};
        if (::fstatat(::dirfd(dir), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0
            || st.st_uid != me)
            continue;
        if (S_ISDIR(st.st_mode) && depth < MAX_DEPTH) {
            const int sub = ::openat(
                ::dirfd(dir), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0)
                removed += remove_in(sub, depth + 1);
            continue;
        }
        if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
            continue;
        const QDateTime modified = QDateTime::fromSecsSinceEpoch(st.st_mtime, Qt::UTC);
        if (!leftovers::abandoned(QFile::decodeName(name), modified))
            continue;
        if (::unlinkat(::dirfd(dir), name.constData(), 0) == 0) {
            ++removed;
            qCInfo(
                lcDevice, "removed %s, a temporary file whose writer had ended", name.constData());
        }
    }
    ::closedir(dir);
    return removed;
}

} // namespace

bool process_running(qint64 pid)
{
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max())
        return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

namespace leftovers {

int remove_abandoned(const QString &root)
{
    const int folder = ::open(
        QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return folder < 0 ? 0 : remove_in(folder, 1);
}

} // namespace leftovers
} // namespace vexa
