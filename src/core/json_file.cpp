#include "core/json_file.h"

#include <QFile>
#include <QSaveFile>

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
    try {
        return nlohmann::ordered_json::parse(text.constBegin(), text.constEnd());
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
    return parse(file.readAll());
}

void write_bytes_atomic(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw std::runtime_error(
            QStringLiteral("cannot write %1: %2").arg(path, file.errorString()).toStdString());
    if (file.write(bytes) != bytes.size() || !file.commit())
        throw std::runtime_error(
            QStringLiteral("cannot write %1: %2").arg(path, file.errorString()).toStdString());
}

void write_atomic(const QString &path, const nlohmann::ordered_json &value)
{
    write_bytes_atomic(path, dump(value));
}

} // namespace vexa::json_file
