#pragma once
// Temporary files that a killed writer left behind in ~/.vexatool, and whether a process still
// runs. A file is replaced through a temporary file beside it (durable_file.h) named
// ".<name>.tmp-<pid>-XXXXXX" after its writer's process; a writer killed before its rename
// leaves that file. At start the window and vexactl remove the ones whose writer has ended:
// regular files with one link, owned by the user, named so, whose process is gone (or, named by
// an earlier version without a process id, not changed for an hour). Nothing else is touched
// and no link is ever followed. Tested in tests/tst_durable_files.cpp and, with killed
// vexactl processes, in tests/tst_fault_matrix.cpp.

#include <QByteArray>
#include <QDateTime>
#include <QString>

namespace vexa {

// Whether the process `pid` of this computer is still running; false for 0 or less.
bool process_running(qint64 pid);

namespace leftovers {

// Whether a file named `name`, last changed at `modified`, is one of our temporary files
// (durable::temp_suffix) whose writer has ended.
bool abandoned(const QString &name, const QDateTime &modified,
    const QDateTime &now = QDateTime::currentDateTimeUtc());

// Removes the abandoned temporary files in `root` and the folders below it (the cache, its
// images, the backups of each adapter); returns how many went.
int remove_abandoned(const QString &root);
// The same in ~/.vexatool.
int remove_abandoned();

} // namespace leftovers
} // namespace vexa
