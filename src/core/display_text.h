#pragma once
// Outside text made safe to show: whatever came from the catalogue, the device, a file name,
// a server's answer or a key is text to read, never a command to a terminal, a log or a
// reader's eye. Escape sequences (CSI, OSC, DCS and the rest) are removed whole; any other
// control character (C0, DEL, C1) is shown escaped as \xNN; bidirectional overrides and
// isolates and invisible characters that hide or reorder text are shown escaped as \u{NNNN}.
// A tab becomes a space. In multi-line text a newline stays (a CR LF pair becomes one); in a
// single line it is shown as \n, so one record is always one line.
// Tested in tests/tst_display_text.cpp.

#include <QString>

#include <string>

namespace vexa::display {

enum class Lines { one, many };

QString safe(const QString &text, Lines lines = Lines::one);
QString safe(const std::string &utf8, Lines lines = Lines::one);

// JSON text as nlohmann dumps it (control characters already escaped) with the characters
// that reorder or hide text escaped as \uNNNN too, so a terminal shows it as it is.
std::string json_safe(const std::string &json_text);

// What a secret (a password, a key, the app secret) is shown as wherever it would appear.
inline constexpr char SECRET_MASK[] = "***";

} // namespace vexa::display
