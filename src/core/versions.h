#pragma once
// Version texts, in one place: "major.minor.patch" with or without a leading "v". Three rule
// sets live side by side because their callers need them so:
//   - the device side (`ver_tuple`, `ver_ge`, also VexaDevice::_ver_tuple/_ver_ge): white space
//     and a sign tolerated, at most three fields, (0, 0, 0) for anything else;
//   - a catalogue entry's version as written to the device (`_parse_ver`): strict digits, every
//     field, {0} for anything else;
//   - the window's display (`_fmt_ver`) and its major-version test (`_is_compatible_version`).
// Numbers beyond 64 bits are no numbers in any of them. Tested in tst_vexa_device (device
// side), tst_tasks (`_parse_ver`) and tst_main_window (display).

#include <QString>

#include <vector>

namespace vexa {

// The text without its leading "v"s.
QString strip_leading_v(const QString &text);

// Device side: trim, remove leading "v"s, split at "."; the first three fields as integers.
std::vector<long long> ver_tuple(const QString &ver_str);
// ver_tuple(ver_str) >= ver_tuple(threshold), element by element; a prefix is the smaller.
bool ver_ge(const QString &ver_str, const QString &threshold);

// Catalogue side: leading "v"s removed, split at "."; each piece ASCII digits only. Any piece
// that is not one, an empty piece or one too large for long long gives {0}.
std::vector<long long> _parse_ver(const QString &text);

// Whether a catalogue version can be written to the device as it is: three numbers, each
// 0 to 255 (strict digits as in _parse_ver, a leading "v" allowed).
bool device_writable_version(const QString &text);

// Display form: empty stays empty, a leading lower-case "v" is kept, anything else gets one.
QString _fmt_ver(const QString &version);
// True when both versions, stripped of leading "v"s, have the same first dotted component
// (compared as text).
bool _is_compatible_version(const QString &current, const QString &target);

} // namespace vexa
