#pragma once
// What went wrong in a device or cloud operation, as the user is told it, and the one error type
// of the core that carries it. The error keeps its own text for the log and the cause (hidapi's
// text, errno's, an HTTP status, the two digests) apart from its kind; a front end shows the
// translated text of the kind, with the cause where it helps the user act.

#include <stdexcept>
#include <string>

namespace vexa {

enum class FailureKind {
    unexpected, // a fault of the tool itself, or one without a name of its own
    not_connected, // no adapter, none that could be opened, or not the one asked for
    connection_lost, // the USB connection failed on the way (unplugged, reset)
    no_answer, // the adapter did not answer in time
    bad_answer, // the adapter answered outside its protocol
    write_unconfirmed, // what was written did not read back the same
    image_too_large, // the image does not fit the adapter's flash
    version_too_old, // the image predates the flash layout this tool writes
    needs_repair, // the adapter's last write was cut short: an upgrade repairs it
    image_unavailable, // the image could not be obtained or failed its checksum
    adapter_in_use, // another program holds the adapter; nothing was sent to it
    hid_unavailable, // the system's HID layer could not be started: no adapter can be seen
    access_denied, // an adapter is attached, but the system does not let this user open it
};

// Every kind, for the tables that must cover them all.
inline constexpr FailureKind FAILURE_KINDS[] = { FailureKind::unexpected,
    FailureKind::not_connected, FailureKind::connection_lost, FailureKind::no_answer,
    FailureKind::bad_answer, FailureKind::write_unconfirmed, FailureKind::image_too_large,
    FailureKind::version_too_old, FailureKind::needs_repair, FailureKind::image_unavailable,
    FailureKind::adapter_in_use, FailureKind::hid_unavailable, FailureKind::access_denied };

// The core's error: `what()` is the text for the log and vexactl, `kind()` what the user is
// told, `cause()` the detail of what failed underneath (may be empty).
class Error : public std::runtime_error
{
public:
    Error(FailureKind kind, const std::string &text, std::string cause = {})
        : std::runtime_error(text)
        , _kind(kind)
        , _cause(std::move(cause))
    { }
    FailureKind kind() const { return _kind; }
    const std::string &cause() const { return _cause; }

private:
    FailureKind _kind;
    std::string _cause;
};

// The kind of `e`: its own for the core's Error, unexpected for anything else.
FailureKind failure_kind(const std::exception &e);

// The translation key of the user's text for `kind`.
const char *failure_key(FailureKind kind);

} // namespace vexa
