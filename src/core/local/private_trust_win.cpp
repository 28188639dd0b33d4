/*
 * Answers each check with the empty text that callers read as no problem.
 */
#include "core/local/private_trust.h"

namespace vexa::durable {

QString secure_folder(const QString &)
{
    return {};
}

QString untrusted_file(int, const QString &)
{
    return {};
}

QString check_private_folder()
{
    return {};
}

} // namespace vexa::durable
