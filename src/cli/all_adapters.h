#pragma once
// --all: one command on every attached adapter at once.

#include "cli/command_kit.h"

#include <functional>

namespace vexa::cli {

// The adapters --all works on: every one that answers, in enumeration order.
std::vector<ops::DeviceInfo> all_adapters(const Args &args, DeviceLocks &locks);

// One adapter's work: its result fields ("from", "to", ...) and its line of the summary.
struct AdapterDone
{
    Json fields;
    QString text;
};
using AdapterWork = std::function<AdapterDone(const ops::Target &, ops::Listener)>;

// Runs `work` on every adapter of `adapters` at once, one thread each; one adapter failing or
// going away leaves the others to end as they will. The result lists every adapter's outcome;
// the exit code is 0 only when every one succeeded, else that of the first that failed.
int run_on_all(Output &out, const std::vector<ops::DeviceInfo> &adapters, qint64 image_size,
    const AdapterWork &work);

} // namespace vexa::cli
