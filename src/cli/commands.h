#pragma once
// vexactl's commands, one function each: the command's arguments in, its exit code out. A
// command prints through `out` and throws Failure (or what an operation throws) to end early.

#include "cli/cli_args.h"
#include "cli/cli_output.h"

namespace vexa::cli {

int cmd_list(const Args &args, Output &out);
int cmd_catalogue(const Args &args, Output &out);
int cmd_upgrade(const Args &args, Output &out);
int cmd_reset_data(const Args &args, Output &out);
int cmd_history(const Args &args, Output &out);
int cmd_diagnose(const Args &args, Output &out);
int cmd_boot_mode(const Args &args, Output &out);
int cmd_mirror(const Args &args, Output &out); // mirror_command.cpp

} // namespace vexa::cli
