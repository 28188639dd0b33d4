// The Windows side of leftovers.h. The folders of the user's profile are the user's own by
// their access lists; a reparse point (a link or a junction) is neither entered nor removed.

#include "core/local/leftovers.h"

#include "core/local/logging.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <windows.h>

namespace vexa {

bool process_running(qint64 pid)
{
    if (pid <= 0 || pid > 0xFFFFFFFFLL)
        return false;
    const HANDLE process
        = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!process)
        return GetLastError() == ERROR_ACCESS_DENIED; // someone else's, still there
    DWORD code = 0;
    const bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    CloseHandle(process);
    return running;
}

namespace leftovers {

int remove_abandoned(const QString &root)
{
    int removed = 0;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoSymLinks | QDir::System,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        if (info.isSymLink() || info.isJunction() || !info.isFile())
            continue;
        if (!abandoned(info.fileName(), info.lastModified().toUTC()))
            continue;
        if (QFile::remove(info.filePath())) {
            ++removed;
            qCInfo(lcDevice, "removed %s, a temporary file whose writer had ended",
                qUtf8Printable(info.fileName()));
        }
    }
    return removed;
}

} // namespace leftovers
} // namespace vexa
