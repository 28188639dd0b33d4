// The preload library's stand-in for rename(2), for tests that kill a program at the moment it
// renames a file into place (VEXA_EMU_KILL_AT_RENAME): the process dies with the temporary
// file written and not yet renamed, as a SIGKILL or a power cut at that moment leaves it.
// Every other rename goes to the C library's own.

#include "emulator/front_end.h"

#include <cstring>
#include <dlfcn.h>
#include <string>

extern "C" __attribute__((visibility("default"))) int rename(const char *from, const char *to)
{
    using Rename = int (*)(const char *, const char *);
    static const Rename next = reinterpret_cast<Rename>(::dlsym(RTLD_NEXT, "rename"));
    const std::string wanted = vexa::emu::kill_at_rename();
    if (!wanted.empty() && to && std::strstr(to, wanted.c_str()))
        vexa::emu::kill_this_process();
    return next(from, to);
}
