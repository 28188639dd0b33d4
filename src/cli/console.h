#pragma once
// The console vexactl writes to (console_posix.cpp, console_win.cpp). On Windows every text is
// written as UTF-8 and the console shows it as such while vexactl runs; the code pages the
// console had come back when vexactl ends, however it ends: a return from main, exit(),
// Ctrl-C or Ctrl-Break (handled or not), the console window closed. Elsewhere nothing changes.

namespace vexa::cli {

// Called first in main, before any thread exists.
void use_utf8_console();

} // namespace vexa::cli
