#include "core/local/leftovers.h"

#include "core/local/durable_file.h"
#include "core/local/logging.h"
#include "core/local/private_trust.h"

#include <QCoreApplication>
#include <QRegularExpression>

namespace vexa::leftovers {

namespace {

// An earlier version's temporary files carry no process id: one that has not changed for this
// long is no write in progress (the largest file of ours is written in well under a second).
constexpr qint64 UNNAMED_WRITER_AGE_S = 60 * 60;

} // namespace

QByteArray temp_suffix()
{
    return QByteArrayLiteral(".tmp-") + QByteArray::number(QCoreApplication::applicationPid())
        + QByteArrayLiteral("-XXXXXX");
}

bool abandoned(const QString &name, const QDateTime &modified, const QDateTime &now)
{
    static const QRegularExpression pattern(
        QStringLiteral("^\\..+\\.tmp-(?:([0-9]{1,10})-)?[A-Za-z0-9]{6}$"));
    const QRegularExpressionMatch m = pattern.match(name);
    if (!m.hasMatch())
        return false;
    if (m.hasCaptured(1)) {
        bool number = false;
        const qint64 pid = m.captured(1).toLongLong(&number);
        return number && pid > 0 && pid != QCoreApplication::applicationPid()
            && !process_running(pid);
    }
    return modified.isValid() && modified.secsTo(now) > UNNAMED_WRITER_AGE_S;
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
