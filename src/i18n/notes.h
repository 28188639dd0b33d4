#pragma once
// The release note of a catalogue entry in the current language, for the window and vexactl.

#include "core/cloud/fw_entry.h"

#include <QString>

namespace vexa {

// The entry's "info" member in the current language, else in "en-US", else empty.
QString _note_text(const FwEntry &entry);

} // namespace vexa
