#pragma once
// Texts that the connection (vexa_device.cpp) and its operations (vexa_device_ops.cpp) both
// produce: the refusal of a closed connection and the way a list of sector numbers is logged.
// Internal to the device layer.

#include <QString>
#include <QStringList>

#include <string>
#include <vector>

namespace vexa::device_text {

// A transport call on a closed connection.
inline constexpr char NOT_CONNECTED[] = "设备未连接";
// An upgrade or data reset on a closed connection: the same refusal, with what to do first.
inline const std::string NOT_CONNECTED_CONNECT_FIRST
    = std::string(NOT_CONNECTED) + "，请先调用 try_connect()";

// Sector numbers as the log shows them: "[6, 7]".
inline QString sector_list(const std::vector<int> &sectors)
{
    QStringList parts;
    for (int s : sectors)
        parts << QString::number(s);
    return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
}

} // namespace vexa::device_text
