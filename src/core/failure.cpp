#include "core/failure.h"

#include "core/device/adapter_lock.h"
#include "core/device/hid_protocol.h"
#include "core/operations.h"

namespace vexa {

FailureKind failure_kind(const std::exception &e)
{
    if (const auto *device = dynamic_cast<const VexaFlashError *>(&e))
        return device->kind();
    if (const auto *operation = dynamic_cast<const ops::OperationError *>(&e)) {
        switch (operation->kind()) {
        case ops::OperationError::Kind::image_unavailable:
            return FailureKind::image_unavailable;
        case ops::OperationError::Kind::no_device:
            return FailureKind::not_connected;
        }
    }
    if (dynamic_cast<const AdapterBusyError *>(&e))
        return FailureKind::adapter_in_use;
    if (dynamic_cast<const HidUnavailableError *>(&e))
        return FailureKind::hid_unavailable;
    // hidapi's own failure: the operating system gave the connection up.
    if (dynamic_cast<const HidError *>(&e))
        return FailureKind::connection_lost;
    return FailureKind::unexpected;
}

const char *failure_key(FailureKind kind)
{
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
    case FailureKind::unexpected:
        break;
    }
    return "reason.unexpected";
}

} // namespace vexa
