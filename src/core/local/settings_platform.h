#pragma once
// What the settings need of the platform (settings_posix.cpp, settings_win.cpp) besides
// Settings::system_path() and Settings::system_path_problem(), which live there too.

#include <QString>

namespace vexa::settings_platform {

// The --help lines on the administrator's file and the file beside the program.
QString system_files_help();
// The folder of the running program, for a process without an application object.
QString program_folder();

} // namespace vexa::settings_platform
