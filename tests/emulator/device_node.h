#pragma once
// The path an emulated device is enumerated under, in the form the platform's HID paths have.
// On Linux a real file stands for the device's hidraw node, so that programs lock an emulated
// adapter as they lock a real one (flock on its node): a device of this process alone gets one
// in a folder of the process (removed when it ends), a device kept in a state file gets the
// file's name with ".node" added, the same node in every process that attaches it. On Windows
// the path is the form Windows gives a HID interface.

#include <string>

namespace vexa::emu {

// The node of this process's device `instance` (a number never used before).
std::string device_node(const std::string &instance);
// The node of the device kept in `state_file`; `instance` names it where no node can be made
// beside the file.
std::string state_file_node(const std::string &state_file, const std::string &instance);

} // namespace vexa::emu
