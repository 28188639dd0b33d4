#pragma once
// JSON files the tool writes (manifest cache, settings): ordered members, two-space indentation,
// ": " after keys, non-ASCII written as itself, no trailing newline; replaced atomically so an
// interrupted write never leaves a half-written file in place.

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

namespace vexa::json_file {

// The house text form of a value.
QByteArray dump(const nlohmann::ordered_json &value);
// Parses UTF-8 JSON text; throws std::runtime_error with a description on a syntax error.
nlohmann::ordered_json parse(const QByteArray &text);
// Reads and parses a file; throws std::runtime_error with a description when the file cannot
// be read or does not parse.
nlohmann::ordered_json read(const QString &path);
// Writes `value` in the house form to `path` through a temporary file in the same folder and a
// rename; throws std::runtime_error with a description on failure (the old file stays).
void write_atomic(const QString &path, const nlohmann::ordered_json &value);
// Writes raw bytes the same way.
void write_bytes_atomic(const QString &path, const QByteArray &bytes);

} // namespace vexa::json_file
