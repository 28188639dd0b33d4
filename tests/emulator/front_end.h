#pragma once
// Where the hidapi functions get their devices from. Test executables attach and detach
// devices themselves through emulator.h, so their front end does nothing
// (front_end_tests.cpp); the preload library configures itself from the environment and
// follows the attach file (preload_front_end.cpp). The two are chosen at link time.

#include <cstdint>
#include <span>
#include <string>

namespace vexa::emu {

// Called by hid_init.
void front_end_init();
// Called at the start of every hid_enumerate, to bring the attached devices up to date.
// Returns false with `error` set when the enumeration must fail (a configuration or state file
// that cannot be used).
bool front_end_refresh(std::string &error);
// Called by hid_write before a packet (report ID first) goes to the device; may hold it back.
void front_end_before_write(std::span<const std::uint8_t> packet);

} // namespace vexa::emu
