#pragma once

namespace vexa {

// The application version, shown in the title bar and used for the shell identity.
inline constexpr const char APP_VERSION[] = "v4.0.1";

} // namespace vexa
