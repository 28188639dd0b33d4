#include "core/local/json_file.h"

#include "core/local/durable_file.h"

#include <stdexcept>

namespace vexa::json_file {

namespace {

// Invalid UTF-8 inside strings is replaced rather than thrown on: a stored file must always be
// writable. `indent` -1: compact.
QByteArray text_of(const nlohmann::ordered_json &value, int indent)
{
    const std::string text
        = value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

QByteArray dump(const nlohmann::ordered_json &value)
{
    return text_of(value, 2);
}

QByteArray dump_compact(const nlohmann::ordered_json &value)
{
    return text_of(value, -1);
}

nlohmann::ordered_json parse(const QByteArray &text)
{
    if (text.size() > MAX_BYTES)
        throw std::runtime_error("JSON text of " + std::to_string(text.size())
            + " bytes is over the limit of " + std::to_string(MAX_BYTES));
    // The parser is told the depth of every element; nothing deeper is ever built.
    const auto limit_depth
        = [](int depth, nlohmann::ordered_json::parse_event_t, nlohmann::ordered_json &) {
              if (depth > MAX_DEPTH)
                  throw std::runtime_error(
                      "JSON nested deeper than " + std::to_string(MAX_DEPTH) + " levels");
              return true;
          };
    try {
        return nlohmann::ordered_json::parse(text.constBegin(), text.constEnd(), limit_depth);
    } catch (const nlohmann::json::exception &e) {
        throw std::runtime_error(e.what());
    }
}

nlohmann::ordered_json read(const QString &path)
{
    try {
        return parse(durable::read_all(path, MAX_BYTES));
    } catch (const durable::ReadError &e) {
        throw std::runtime_error(e.what());
    }
}

void write_atomic(const QString &path, const nlohmann::ordered_json &value)
{
    durable::replace(path, dump(value));
}

} // namespace vexa::json_file
