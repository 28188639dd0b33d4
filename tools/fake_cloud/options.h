#pragma once
// The command line of vexa-fake-cloud.

#include "cloud/faults.h"
#include "cloud/http_server.h"

#include <QString>
#include <QStringList>

namespace vexa::fake_cloud {

inline const QString DEFAULT_SECRET = QStringLiteral("FakeCloudSecret01");
inline const QString DEFAULT_STATE_DIR = QStringLiteral("fake-cloud-state");

struct Options
{
    quint16 port = 0; // 0: an ephemeral port
    QString state_dir = DEFAULT_STATE_DIR;
    QString secret = DEFAULT_SECRET;
    Faults faults;
    HttpServerLimits limits;
};

struct ParsedOptions
{
    Options options;
    QString error; // non-empty: the command line is wrong (exit status 2)
    QString output; // non-empty: print this and exit with status 0 (--help, --version)
};

ParsedOptions parse_options(const QStringList &arguments, const QStringList &known_versions);

} // namespace vexa::fake_cloud
