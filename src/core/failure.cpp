/*
 * Translates a caught exception into the key of the text shown to the user, in two steps:
 * failure_kind() finds the kind, failure_key() its key. Both fall back to the unexpected kind.
 */
#include "core/failure.h"


namespace vexa {

FailureKind failure_kind(const std::exception &e)
{
    // The pointer form of the cast gives null for other exceptions instead of throwing.
    const auto *error = dynamic_cast<const Error *>(&e);
    return error ? error->kind() : FailureKind::unexpected;
}

const char *failure_key(FailureKind kind)
{
    // Without a default label, compilers can warn when a new kind has no case; the return below
    // still covers it.
    switch (kind) {
    case FailureKind::not_connected:
        return "reason.not_connected";
    case FailureKind::connection_lost:
        return "reason.connection_lost";
    case FailureKind::no_answer:
        return "reason.no_answer";
    case FailureKind::bad_answer:
        return "reason.bad_answer";
    case FailureKind::write_unconfirmed:
        return "reason.write_unconfirmed";
    case FailureKind::image_too_large:
        return "reason.image_too_large";
    case FailureKind::version_too_old:
        return "reason.version_too_old";
    case FailureKind::needs_repair:
        return "reason.needs_repair";
    case FailureKind::image_unavailable:
        return "reason.image_unavailable";
    case FailureKind::adapter_in_use:
        return "reason.adapter_in_use";
    case FailureKind::hid_unavailable:
        return "reason.hid_unavailable";
    case FailureKind::access_denied:
        return "reason.access_denied";
    case FailureKind::unexpected:
        break;
    }
    return "reason.unexpected";
}

} // namespace vexa
