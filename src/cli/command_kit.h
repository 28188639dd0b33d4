#pragma once
// What vexactl's commands share: the adapter a command works on, the cloud and its catalogue,
// questions, progress, and how a failure ends a command (its exit code and text).

#include "cli/cli_args.h"
#include "cli/cli_output.h"
#include "core/cloud/cloud_sync.h"
#include "core/cloud/fw_entry.h"
#include "core/device/device_locks.h"
#include "core/operations.h"

#include <QString>

#include <exception>
#include <memory>
#include <stdexcept>
#include <vector>

namespace vexa::cli {

// A command ends early with this exit code and text.
// A command's end with its exit code and message; a std::exception, so that the update history
// records the message as the operation's reason.
struct Failure : std::runtime_error
{
    Failure(int exit_code, const QString &text)
        : std::runtime_error(text.toStdString())
        , code(exit_code)
        , message(text)
    { }
    int code;
    QString message;
};

// The translation catalogue and the language, loaded by the commands that show texts (notes,
// questions) only: `list` starts faster without it.
void load_texts(const Args &args);

Json device_json(const ops::DeviceInfo &d);
// The adapter locks of a command, waiting for another program as --wait says.
void wait_as_asked(const Args &args, DeviceLocks &locks);
QString version_text(const ops::DeviceInfo &d);
QString serial_or_path(const ops::DeviceInfo &d);
// The adapters that answer, in enumeration order.
std::vector<ops::DeviceInfo> answering_adapters(DeviceLocks &locks);
// The adapter a command works on: the one with --serial, or the only one attached.
ops::DeviceInfo choose_device(const Args &args, DeviceLocks &lock);
// Only an upgrade may write a device whose Block 1 an interrupted write left incomplete.
void refuse_needs_repair(bool needs_repair, const QString &serial);
// The adapter a changing command works on: --serial, or the only one attached, counted without
// opening it (the operation opens and reads it once, and the checks look at it then).
ops::Target pick_target(const Args &args, DeviceLocks &lock);
// A yes/no question: --yes answers it; on a terminal the user does (default No); otherwise it
// is printed and the command ends with EXIT_USAGE.
void confirm(const Args &args, const QString &question);

// The cloud client of the settings, cancelled by an interrupt.
std::unique_ptr<CloudSync> make_cloud();

// The catalogue's entries that may be offered: stable ones, and beta ones with the right code.
struct Catalogue
{
    FwList entries;
    bool offline = false;
    QString fault; // offline: why the cloud's (or the mirror's) answer was not had
    nlohmann::ordered_json manifest; // the whole catalogue as it came
};

Catalogue load_catalogue(const Args &args, const CloudSync &cloud);

// Bytes of an image of `size` bytes written at device fraction `p` of an upgrade; 0 outside
// the image's write.
qint64 image_bytes_at(double p, qint64 size);
// Shows the operation's steps and progress. `image_size`: the upgrade's image, for the bytes
// written (0: a reset). `serial`: the adapter's, when several are written at once.
ops::Listener listener_for(Output &out, qint64 image_size = 0, const QString &serial = {});

// The exit status of a failure of `kind`.
int exit_code_of(FailureKind kind);
// An error as vexactl tells it. A failure of a known kind says first what it means (failure.h,
// in the language of the questions; the texts must be loaded), then the device layer's or the
// operation's own text, which the log and scripts know.
QString error_text(const std::exception &e);

// How a command ends that failed: the exit code and text of the error being handled.
struct Ending
{
    int code = EXIT_FAILED;
    QString error;
};

// The ending of the exception being handled (call it in a catch block).
Ending current_failure();

} // namespace vexa::cli
