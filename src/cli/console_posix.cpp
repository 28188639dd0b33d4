#include "cli/console.h"

namespace vexa::cli {

void use_utf8_console() { }

} // namespace vexa::cli
