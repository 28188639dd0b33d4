#pragma once
// What the window program asks of the desktop it runs on (app_shell_posix.cpp,
// app_shell_win.cpp): its identity towards the Windows shell, and how it answers --help and
// --version, which it does before anything needs a display.

#include <QString>

namespace vexa::app_shell {

// The program's own name and the command line's, as the user types them.
QString program_name();
QString command_line_name();

// Gives the process its own identity towards the Windows shell (taskbar grouping, icon); does
// nothing elsewhere. Where the call is missing or fails, start-up goes on.
void set_app_user_model_id();

// Shows the answer to --help or --version: on standard output; on Windows, where a window
// program has no console, in a message box as well (and on standard output where it leads to
// a file or a pipe).
void show_answer(const QString &text);

} // namespace vexa::app_shell
