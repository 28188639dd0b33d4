#pragma once
// JSON files the tool writes (manifest cache, settings): ordered members, two-space indentation,
// ": " after keys, non-ASCII written as itself, no trailing newline; written and read through
// durable_file.h, so an interrupted or failed write never leaves a half-written file in place.

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

namespace vexa::json_file {

// Limits of every JSON text the tool reads (answers of the cloud, the manifest cache, settings,
// translations): deeper or larger is refused like a syntax error, so a hostile or damaged file
// can neither exhaust the stack nor the memory.
inline constexpr int MAX_DEPTH = 256;
inline constexpr qint64 MAX_BYTES = 16 * 1024 * 1024;

// The house text form of a value.
QByteArray dump(const nlohmann::ordered_json &value);
// The same without indentation or spaces, for a value too large for the house form.
QByteArray dump_compact(const nlohmann::ordered_json &value);
// Parses UTF-8 JSON text; throws std::runtime_error with a description on a syntax error, a
// text over MAX_BYTES or nesting deeper than MAX_DEPTH.
nlohmann::ordered_json parse(const QByteArray &text);
// Reads and parses a file; throws std::runtime_error with a description when the file cannot
// be read, is over MAX_BYTES or does not parse.
nlohmann::ordered_json read(const QString &path);
// Writes `value` in the house form to `path` as durable::replace does; throws
// durable::WriteError (a std::runtime_error) naming the file and the reason (the old file stays).
void write_atomic(const QString &path, const nlohmann::ordered_json &value);

} // namespace vexa::json_file
