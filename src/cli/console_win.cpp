#include "cli/console.h"

#include <atomic>
#include <cstdlib>

#include <windows.h>

namespace vexa::cli {

namespace {

struct Saved
{
    UINT output = 0;
    UINT input = 0;
    std::atomic<bool> changed { false };
};

Saved &saved()
{
    static Saved s;
    return s;
}

void restore_code_pages()
{
    Saved &s = saved();
    if (!s.changed.exchange(false))
        return;
    SetConsoleOutputCP(s.output);
    SetConsoleCP(s.input);
}

// Called for a console event that no handler registered later took (vexactl takes Ctrl-C and
// Ctrl-Break once it watches for them, and then ends through main): the process ends next.
BOOL WINAPI before_the_end(DWORD)
{
    restore_code_pages();
    return FALSE;
}

} // namespace

void use_utf8_console()
{
    Saved &s = saved();
    s.output = GetConsoleOutputCP();
    s.input = GetConsoleCP();
    if (s.output == 0) // no console: output to a file or a pipe, as it is
        return;
    SetConsoleCtrlHandler(&before_the_end, TRUE);
    std::atexit(&restore_code_pages);
    // Both ways: what vexactl writes and the answers it reads.
    s.changed = true;
    SetConsoleOutputCP(CP_UTF8);
    SetConsoleCP(CP_UTF8);
}

} // namespace vexa::cli
