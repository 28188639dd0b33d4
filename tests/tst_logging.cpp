// The process-wide log configuration: the record format, the INFO threshold, standard error as
// the destination, and the error details on the lines after a record's message.
//
// The records that the installed handler writes are checked in a child process (this same
// executable started with EMIT_FLAG), so that its standard error can be read as a whole.

#include "core/local/logging.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTime>

#include <stdexcept>

using namespace vexa;

namespace {

constexpr char EMIT_FLAG[] = "--emit-records";

// Messages the child process logs, one per level, and the failing operation.
constexpr char DEBUG_TEXT[] = "debug record that the threshold drops";
constexpr char INFO_TEXT[] = "manifest loaded: 3 entries";
constexpr char WARNING_TEXT[] = "device answered late";
constexpr char ERROR_TEXT[] = "upgrade failed";
constexpr char CAUGHT_TEXT[] = "cloud client could not be created";
constexpr char ERROR_WHAT[] = "cannot create cache folder /nowhere";

struct DeviceTimeout : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

int emit_records()
{
    logging::install();
    // The log file, where the parent asks for one.
    if (const QByteArray folder = qgetenv("VEXA_TEST_LOG_FOLDER"); !folder.isEmpty())
        logging::open_log_file(QString::fromLocal8Bit(folder));
    qCDebug(lcMainWindow).noquote() << DEBUG_TEXT;
    qCInfo(lcCloud).noquote() << INFO_TEXT;
    qCWarning(lcMainWindow).noquote() << WARNING_TEXT;
    qCCritical(lcDevice).noquote() << ERROR_TEXT;
    try {
        throw DeviceTimeout(ERROR_WHAT);
    } catch (...) {
        qCCritical(lcMainWindow).noquote()
            << QString::fromLatin1(CAUGHT_TEXT) + logging::current_error_details();
    }
    return 0;
}

// Seconds between a record's time of day and now, across midnight as well.
int seconds_from_now(const QString &hh_mm_ss)
{
    const QTime stamp = QTime::fromString(hh_mm_ss, QStringLiteral("HH:mm:ss"));
    if (!stamp.isValid())
        return 1000000;
    const int diff = std::abs(stamp.secsTo(QTime::currentTime()));
    return std::min(diff, 86400 - diff);
}

} // namespace

class TstLogging : public QObject
{
    Q_OBJECT

private slots:
    void level_names_data();
    void level_names();
    void record_layout();
    void error_details();
    void installed_handler_data();
    void installed_handler();
    void log_file_rotates();
};

void TstLogging::level_names_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("field"); // the level, filled to 8 characters
    QTest::newRow("debug") << int(QtDebugMsg) << "DEBUG   ";
    QTest::newRow("info") << int(QtInfoMsg) << "INFO    ";
    QTest::newRow("warning") << int(QtWarningMsg) << "WARNING ";
    QTest::newRow("critical") << int(QtCriticalMsg) << "ERROR   ";
    QTest::newRow("fatal") << int(QtFatalMsg) << "CRITICAL";
}

void TstLogging::level_names()
{
    QFETCH(int, type);
    QFETCH(QString, field);
    const QString record
        = logging::format_record(QtMsgType(type), "ui.main_window", QStringLiteral("text"));
    // HH:MM:SS, two blanks, the level filled to 8, two blanks, the category, ": ", the message.
    QCOMPARE(
        record.mid(8), QStringLiteral("  ") + field + QStringLiteral("  ui.main_window: text"));
    QCOMPARE(QString::fromLatin1(logging::level_name(QtMsgType(type))), field.trimmed());
}

void TstLogging::record_layout()
{
    const QString record = logging::format_record(
        QtWarningMsg, "ui.main_window", QStringLiteral("a 50% value, {braces} kept"));
    static const QRegularExpression layout(
        QStringLiteral("^(\\d\\d:\\d\\d:\\d\\d)  WARNING   ui\\.main_window: "
                       "a 50% value, \\{braces\\} kept$"));
    const auto match = layout.match(record);
    QVERIFY2(match.hasMatch(), qPrintable(record));
    QVERIFY2(seconds_from_now(match.captured(1)) <= 2, qPrintable(record));

    // Records outside any category carry Qt's default category name.
    QVERIFY(logging::format_record(QtInfoMsg, nullptr, QStringLiteral("x"))
                .endsWith(QStringLiteral("  INFO      default: x")));
}

void TstLogging::error_details()
{
    try {
        throw DeviceTimeout(ERROR_WHAT);
    } catch (const std::exception &e) {
        // The details follow on the same line: the error's type and its message.
        QCOMPARE(logging::error_details(e),
            QStringLiteral(" | (anonymous namespace)::DeviceTimeout: ")
                + QString::fromLatin1(ERROR_WHAT));
    }
    try {
        throw std::invalid_argument("mode 9");
    } catch (...) {
        QCOMPARE(
            logging::current_error_details(), QStringLiteral(" | std::invalid_argument: mode 9"));
    }
    try {
        throw 42;
    } catch (...) {
        QCOMPARE(logging::current_error_details(), QStringLiteral(" | unknown error"));
    }
}

void TstLogging::installed_handler_data()
{
    QTest::addColumn<QString>("rules"); // QT_LOGGING_RULES of the child process
    QTest::newRow("default rules") << QString();
    // Even with debug output switched on for every category, the threshold stays INFO.
    QTest::newRow("debug switched on") << QStringLiteral("*.debug=true");
}

void TstLogging::installed_handler()
{
    QFETCH(QString, rules);
    QTemporaryDir logs;
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VEXA_TEST_LOG_FOLDER"), logs.path());
    if (rules.isEmpty())
        env.remove(QStringLiteral("QT_LOGGING_RULES"));
    else
        env.insert(QStringLiteral("QT_LOGGING_RULES"), rules);
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), { QString::fromLatin1(EMIT_FLAG) });
    QVERIFY(child.waitForFinished(20000));
    QCOMPARE(child.exitCode(), 0);
    QCOMPARE(child.readAllStandardOutput(), QByteArray()); // records go to standard error only

    const QStringList lines
        = QString::fromUtf8(child.readAllStandardError()).split(QLatin1Char('\n'));
    const QStringList expected = {
        QStringLiteral("  INFO      core.cloud_sync: ") + QString::fromLatin1(INFO_TEXT),
        QStringLiteral("  WARNING   ui.main_window: ") + QString::fromLatin1(WARNING_TEXT),
        QStringLiteral("  ERROR     core.device_flash: ") + QString::fromLatin1(ERROR_TEXT),
        QStringLiteral("  ERROR     ui.main_window: ") + QString::fromLatin1(CAUGHT_TEXT)
            + QStringLiteral(" | (anonymous namespace)::DeviceTimeout: ")
            + QString::fromLatin1(ERROR_WHAT),
    };
    QCOMPARE(lines.size(), expected.size() + 1); // one line a record, and the final newline
    for (qsizetype i = 0; i < expected.size(); ++i) {
        QVERIFY2(seconds_from_now(lines[i].left(8)) <= 20, qPrintable(lines[i]));
        QCOMPARE(lines[i].mid(8), expected[i]);
    }
    QCOMPARE(lines[4], QString());

    // The log file holds the same records, line for line.
    QFile file(logs.filePath(QStringLiteral("vexatool.log")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(file.readAll()).split(QLatin1Char('\n')), lines);
}

void TstLogging::log_file_rotates()
{
    QTemporaryDir dir;
    const QDir folder(dir.path() + QStringLiteral("/logs")); // made by the opening
    constexpr qint64 MAX = 1000;
    QVERIFY(logging::open_log_file(folder.path(), MAX));
    const auto record = [](int i) {
        return QStringLiteral("record %1 ").arg(i, 4, 10, QLatin1Char('0')) + QString(80, u'.');
    };
    constexpr int RECORDS = 100; // about ten files' worth
    for (int i = 0; i < RECORDS; ++i) {
        logging::write_to_log_file(QtInfoMsg, "core.device_flash", record(i));
        logging::write_to_log_file(QtDebugMsg, "core.device_flash", QStringLiteral("dropped"));
        if (i == 50) // another process rotated the file away under this one's descriptor
            QVERIFY(QFile::rename(folder.filePath(QStringLiteral("vexatool.log")),
                folder.filePath(QStringLiteral("vexatool.log.9"))));
    }
    logging::close_log_file();
    QFile::remove(folder.filePath(QStringLiteral("vexatool.log.9")));

    // Five files at most, none past the limit, the newest records kept in order.
    QStringList names = folder.entryList(QDir::Files, QDir::Name);
    QCOMPARE(names,
        (QStringList { QStringLiteral("vexatool.log"), QStringLiteral("vexatool.log.1"),
            QStringLiteral("vexatool.log.2"), QStringLiteral("vexatool.log.3"),
            QStringLiteral("vexatool.log.4") }));
    for (const QString &name : names)
        QVERIFY2(QFileInfo(folder.filePath(name)).size() <= MAX, qPrintable(name));
    const QStringList last = logging::last_log_lines(30, folder.path());
    QCOMPARE(last.size(), 30);
    for (int i = 0; i < 30; ++i)
        QVERIFY2(last[i].endsWith(
                     QStringLiteral("  INFO      core.device_flash: ") + record(RECORDS - 30 + i)),
            qPrintable(last[i]));
    // Asked for more than there is, it gives all there is, oldest first.
    const QStringList all = logging::last_log_lines(100000, folder.path());
    QVERIFY(all.size() < RECORDS && all.size() > 30);
    QVERIFY(all.last().endsWith(record(RECORDS - 1)));

    // A folder that cannot be made: no file, no crash, records go nowhere but standard error.
    QVERIFY(!logging::open_log_file(QStringLiteral("/proc/no/such/folder")));
    logging::write_to_log_file(QtWarningMsg, "core.device_flash", QStringLiteral("lost"));
}

int main(int argc, char *argv[])
{
    if (argc > 1 && qstrcmp(argv[1], EMIT_FLAG) == 0)
        return emit_records();
    QCoreApplication app(argc, argv);
    TstLogging test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_logging.moc"
