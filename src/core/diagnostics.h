#pragma once
// The diagnostic report a user copies for support: the tool, the system and the libraries, the
// attached adapters, the settings with their secrets masked, the last entries of the update
// history and the last lines of the log. The window copies it to the clipboard; vexactl
// diagnose prints it. Plain text, English, one section after the other.

#include <QString>

#include <vector>

namespace vexa::diagnostics {

// One adapter as the front end knows it.
struct Adapter
{
    QString serial;
    QString version; // empty: none to trust (needs repair) or not readable
    int boot_mode = -1; // -1: unknown
    bool needs_repair = false;
};

inline constexpr int HISTORY_ENTRIES = 10;
inline constexpr int LOG_LINES = 200;

// `adapters_note` replaces the adapter list when it is not empty (for instance "busy: an
// operation is running").
QString report(const std::vector<Adapter> &adapters, const QString &adapters_note = {});

} // namespace vexa::diagnostics
