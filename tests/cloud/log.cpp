/*
 * Sends Qt's log records to standard error in the application's format and cleans request text
 * before it is logged.
 */
#include "cloud/log.h"

#include "core/local/logging.h"

#include <cstdio>

namespace vexa::fake_cloud {

// Debug records, such as the server's note on a failed TLS handshake, stay hidden by default.
Q_LOGGING_CATEGORY(lcFakeCloud, "fake_cloud", QtInfoMsg)

namespace {

// The tool's own record format, so the cloud's log reads like the application's.
void write_record(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QByteArray line = logging::format_record(type, context.category, message).toUtf8() + '\n';
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
    std::fflush(stderr);
}

} // namespace

void install_log()
{
    qInstallMessageHandler(write_record);
}

QString printable(const QString &text)
{
    QString out = text;
    // U+2028 and U+2029 are separators, not control characters, hence the extra categories.
    for (QChar &c : out)
        if (c.category() == QChar::Other_Control || c.category() == QChar::Separator_Line
            || c.category() == QChar::Separator_Paragraph)
            c = QLatin1Char('?');
    return out;
}

} // namespace vexa::fake_cloud
