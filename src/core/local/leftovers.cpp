#include "core/local/leftovers.h"

#include "core/local/durable_file.h"
#include "core/local/logging.h"
#include "core/local/private_trust.h"

#include <QCoreApplication>

#include <algorithm>

namespace vexa::leftovers {

namespace {

// An earlier version's temporary files carry no process id: one that has not changed for this
// long is no write in progress (the largest file of ours is written in well under a second).
constexpr qint64 UNNAMED_WRITER_AGE_S = 60 * 60;

} // namespace

bool abandoned(const QString &name, const QDateTime &modified, const QDateTime &now)
{
    // .<name>.tmp-<pid>-XXXXXX, or .<name>.tmp-XXXXXX from an earlier version. Plain code, not
    // QRegularExpression, as everything that may run on a worker thread (block1_backup.cpp).
    constexpr QStringView marker = u".tmp-";
    constexpr qsizetype random = 6;
    if (!name.startsWith(u'.') || name.size() < 2 + marker.size() + random)
        return false;
    const QStringView tail = QStringView(name).last(random);
    if (!std::all_of(tail.begin(), tail.end(), [](QChar c) {
            return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
        }))
        return false;
    const QStringView rest = QStringView(name).chopped(random);
    if (rest.endsWith(marker))
        return rest.size() > 1 + marker.size() && modified.isValid()
            && modified.secsTo(now) > UNNAMED_WRITER_AGE_S;
    const qsizetype at = rest.endsWith(u'-') ? rest.lastIndexOf(marker) : -1;
    if (at < 2) // ".x" before the marker at least
        return false;
    const QStringView number = rest.sliced(at + marker.size()).chopped(1);
    if (number.isEmpty() || number.size() > 10
        || !std::all_of(
            number.begin(), number.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
        return false;
    const qint64 pid = number.toLongLong();
    return pid > 0 && pid != QCoreApplication::applicationPid() && !process_running(pid);
}

} // namespace vexa::leftovers

namespace vexa::durable {

QString begin_private_use()
{
    QString untrusted = check_private_folder();
    if (!untrusted.isEmpty())
        return untrusted;
    logging::open_log_file(); // without it the records reach standard error alone
    leftovers::remove_abandoned();
    return {};
}

} // namespace vexa::durable

namespace vexa::leftovers {

int remove_abandoned()
{
    return remove_abandoned(durable::private_root());
}

} // namespace vexa::leftovers
