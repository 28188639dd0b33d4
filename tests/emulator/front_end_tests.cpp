// The test executables' front end: devices come and go through the control calls of
// emulator.h, so there is nothing to do here.

#include "emulator/front_end.h"

namespace vexa::emu {

void front_end_init() { }

bool front_end_refresh(std::string &)
{
    return true;
}

void front_end_request(const unsigned char *, std::size_t) { }

} // namespace vexa::emu
