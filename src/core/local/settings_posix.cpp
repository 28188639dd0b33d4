// Where the settings are on Linux: the package's file in /etc, read by every user.

#include "core/local/settings.h"
#include "core/local/settings_platform.h"

#include <QFileInfo>

namespace vexa {

namespace {

constexpr auto SYSTEM_SETTINGS = "/etc/vexa-firmware-tool/vexatool.json";
constexpr auto SYSTEM_ROOT_ENV = "VEXA_SYSTEM_ROOT";

} // namespace

QString Settings::system_path()
{
    // VEXA_SYSTEM_ROOT stands in for "/" (tests, and a package unpacked into a folder).
    return QString::fromLocal8Bit(qgetenv(SYSTEM_ROOT_ENV)) + QString::fromLatin1(SYSTEM_SETTINGS);
}

QString Settings::system_path_problem()
{
    return {};
}

namespace settings_platform {

QString system_files_help()
{
    return QStringLiteral(
        "  2. /etc/vexa-firmware-tool/vexatool.json (the package's settings file)\n"
        "  3. vexatool.json beside the program, read only where the /etc file does not exist\n");
}

QString program_folder()
{
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
}

} // namespace settings_platform
} // namespace vexa
