#include "emulator/device_node.h"

namespace vexa::emu {

namespace {

// As Windows names a HID interface: the device's instance in the middle, the HID class at the end.
constexpr const char PATH_PREFIX[] = "\\\\?\\hid#vid_0e3a&pid_b373#7&e3a0&0&";
constexpr const char PATH_SUFFIX[] = "#{4d1e55b2-f16f-11cf-88cb-001111000030}";

} // namespace

std::string device_node(const std::string &instance)
{
    return PATH_PREFIX + instance + PATH_SUFFIX;
}

std::string state_file_node(const std::string &, const std::string &instance)
{
    return device_node(instance);
}

} // namespace vexa::emu
