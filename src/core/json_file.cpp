#include "core/json_file.h"

#include <QFile>
#include <QSaveFile>

#include <algorithm>

#include <stdexcept>

namespace vexa::json_file {

QByteArray dump(const nlohmann::ordered_json &value)
{
    // Invalid UTF-8 inside strings is replaced rather than thrown on: a stored file must
    // always be writable.
    const std::string text = value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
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
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(
            QStringLiteral("cannot read %1: %2").arg(path, file.errorString()).toStdString());
    // One byte past the limit at most is read: a huge file is refused without being loaded.
    // (read(n) would reserve n bytes up front, 16 MiB for every small file.)
    QByteArray text;
    if (!file.isSequential())
        text.reserve(static_cast<qsizetype>(std::min<qint64>(file.size(), MAX_BYTES) + 1));
    char piece[16 * 1024];
    while (text.size() <= MAX_BYTES) {
        const qint64 n = file.read(piece, sizeof piece);
        if (n < 0)
            throw std::runtime_error(
                QStringLiteral("cannot read %1: %2").arg(path, file.errorString()).toStdString());
        if (n == 0)
            break;
        text.append(piece, static_cast<qsizetype>(n));
    }
    return parse(text);
}

void write_stream_atomic(const QString &path, const std::function<void(QIODevice &)> &write)
{
    QSaveFile file(path);
    const auto failed = [&] {
        return std::runtime_error(
            QStringLiteral("cannot write %1: %2").arg(path, file.errorString()).toStdString());
    };
    if (!file.open(QIODevice::WriteOnly))
        throw failed();
    write(file);
    if (!file.commit())
        throw failed();
}

void write_bytes_atomic(const QString &path, const QByteArray &bytes)
{
    write_stream_atomic(path, [&](QIODevice &file) {
        if (file.write(bytes) != bytes.size())
            throw std::runtime_error(
                QStringLiteral("cannot write %1: %2").arg(path, file.errorString()).toStdString());
    });
}

void write_atomic(const QString &path, const nlohmann::ordered_json &value)
{
    write_bytes_atomic(path, dump(value));
}

} // namespace vexa::json_file
