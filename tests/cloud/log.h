#pragma once
// The local cloud's log: records on standard error as "HH:MM:SS  LEVEL     fake_cloud: text",
// one line per request, so a person can follow what the application asked for. vexa-fake-cloud
// installs it; the tests' server keeps its HttpServer quiet.

#include <QLoggingCategory>
#include <QString>

namespace vexa::fake_cloud {

Q_DECLARE_LOGGING_CATEGORY(lcFakeCloud)

// Threshold INFO, records to standard error.
void install_log();

// `text` with every control character shown as "?", so that a hostile request cannot forge
// log lines.
QString printable(const QString &text);

} // namespace vexa::fake_cloud
