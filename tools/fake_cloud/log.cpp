/*
 * Formats Qt's log messages as single stderr records with time, level and category. install_log()
 * makes write_record() the handler for the whole process; printable() is separate, so callers
 * apply it to a text before logging it.
 */
#include "log.h"

#include <QTime>

#include <cstdio>

namespace vexa::fake_cloud {

Q_LOGGING_CATEGORY(lcFakeCloud, "fake_cloud", QtInfoMsg)

namespace {

const char *level_name(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return "DEBUG";
    case QtInfoMsg:
        return "INFO";
    case QtWarningMsg:
        return "WARNING";
    case QtCriticalMsg:
        return "ERROR";
    case QtFatalMsg:
        return "CRITICAL";
    }
    return "INFO";
}

void write_record(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QByteArray line = QTime::currentTime().toString(QStringLiteral("HH:mm:ss")).toUtf8()
        + "  " + QByteArray(level_name(type)).leftJustified(8) + "  "
        + (context.category ? context.category : "default") + ": " + message.toUtf8() + '\n';
    // One call writes the whole record, so lines from several threads do not mix.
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
    // One mark per character keeps the length: a line break between "a" and "b" gives "a?b". Tabs
    // are replaced too.
    for (QChar &c : out)
        if (c.category() == QChar::Other_Control || c.category() == QChar::Separator_Line
            || c.category() == QChar::Separator_Paragraph)
            c = QLatin1Char('?');
    return out;
}

} // namespace vexa::fake_cloud
