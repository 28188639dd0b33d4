#pragma once
// Where the hidapi functions get their devices from. Test executables attach and detach
// devices themselves through emulator.h, so their front end does nothing
// (front_end_tests.cpp); the preload library configures itself from the environment and
// follows the attach file (preload_front_end.cpp). The two are chosen at link time.

#include <cstddef>
#include <string>

namespace vexa::emu {

// Called by hid_init.
void front_end_init();
// Called at the start of every hid_enumerate, to bring the attached devices up to date.
// Returns false with `error` set when the enumeration must fail (a configuration or state file
// that cannot be used).
bool front_end_refresh(std::string &error);
// Called by hid_write with each request before it goes to the device: a front end may end the
// process or pull the cable there.
void front_end_request(const unsigned char *packet, std::size_t length);

// The preload library's own (preload_front_end.cpp): ends this process at once, as SIGKILL
// does; and the text of VEXA_EMU_KILL_AT_RENAME, empty without one.
void kill_this_process();
std::string kill_at_rename();

} // namespace vexa::emu
