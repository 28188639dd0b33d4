// The journal of intent in the update history, read back: a started record without its
// completed line is an operation at work (its process runs) or an interrupted one (its process
// is gone), and the adapter it was writing needs repair until the operation has been run again
// to its end. An operation whose started record cannot reach the disk writes nothing to the
// device. And the temporary files that a killed writer leaves in ~/.vexatool are removed by the
// next run, nothing else. Real files in a temporary HOME; real processes for the process ids.

#include "core/device/flash_map.h"
#include "core/local/durable_file.h"
#include "core/local/history.h"
#include "core/local/leftovers.h"
#include "core/operations.h"
#include "emulator/emulator.h"
#include "support/test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QtTest>

#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

using namespace vexa;
using namespace vexa::test;

namespace {

const QString SERIAL_A = QStringLiteral("0102030405060708090A0B0C");
const QString SERIAL_B = QStringLiteral("0102030405060708090A0B0D");

// The id of a process that has ended: a child started and waited for.
qint64 ended_process()
{
    QProcess p;
    p.start(QStringLiteral("true"), {});
    if (!p.waitForStarted())
        return 0;
    const qint64 pid = p.processId();
    p.waitForFinished();
    return pid;
}

} // namespace

class TstJournal : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void journal_reads_each_state_data();
    void journal_reads_each_state();
    void interrupted_stays_so_once_closed();
    void unwritable_journal_leaves_the_device_alone();
    void leftovers_of_ended_writers_go_data();
    void leftovers_of_ended_writers_go();

private:
    std::unique_ptr<TempHome> _home;
};

void TstJournal::init()
{
    emu::reset();
    _home = std::make_unique<TempHome>();
}

void TstJournal::cleanup()
{
    _home.reset();
    emu::reset();
}

// Each step of a script, one text each:
//   "start <operation> <serial A|B> <target> <gone|alive|here>"  a started record, its process
//                                  ended, another that runs (init), or this test's own at work
//   "end <ok|failed|changed>"      the completed line of the last started one ("changed": it
//                                  failed after its first erase)
//   "line <operation> <A|B>"       a completed line as earlier versions wrote it (no id)
void TstJournal::journal_reads_each_state_data()
{
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<QStringList>("results"); // what the reader gives, in order
    QTest::addColumn<QString>("repair"); // what adapter A needs; empty: nothing

    const QString upgrade_cut
        = QStringLiteral("the upgrade to 6.0.0 was interrupted; upgrade again to repair");
    const QString reset_cut = QStringLiteral(
        "the reset of the user data was interrupted; reset the data again (or upgrade) to repair");
    QTest::newRow("killed upgrade") << QStringList { "start upgrade A 6.0.0 gone" }
                                    << QStringList { "interrupted" } << upgrade_cut;
    QTest::newRow("upgrade at work in another process")
        << QStringList { "start upgrade A 6.0.0 alive" } << QStringList { "running" } << QString();
    QTest::newRow("upgrade at work in this process")
        << QStringList { "start upgrade A 6.0.0 here" } << QStringList { "running" } << QString();
    QTest::newRow("completed") << QStringList { "start upgrade A 6.0.0 gone", "end ok" }
                               << QStringList { "ok" } << QString();
    QTest::newRow("cut short after its first erase")
        << QStringList { "start upgrade A 6.0.0 gone", "end changed" } << QStringList { "failed" }
        << QStringLiteral("the upgrade to 6.0.0 was cut short; upgrade again to repair");
    QTest::newRow("failed before any change")
        << QStringList { "start upgrade A 6.0.0 gone", "end failed" } << QStringList { "failed" }
        << QString();
    QTest::newRow("repaired by the next upgrade")
        << QStringList { "start upgrade A 6.0.0 gone", "start upgrade A 5.7.0 gone", "end ok" }
        << QStringList { "interrupted", "ok" } << QString();
    QTest::newRow("a repair that failed before any change repairs nothing")
        << QStringList { "start upgrade A 6.0.0 gone", "start upgrade A 6.0.0 gone", "end failed" }
        << QStringList { "interrupted", "failed" } << upgrade_cut;
    QTest::newRow("a data reset does not repair an upgrade")
        << QStringList { "start upgrade A 6.0.0 gone", "start reset-data A 5.6.0 gone", "end ok" }
        << QStringList { "interrupted", "ok" } << upgrade_cut;
    QTest::newRow("killed data reset") << QStringList { "start reset-data A 5.6.0 gone" }
                                       << QStringList { "interrupted" } << reset_cut;
    QTest::newRow("a data reset repairs a reset") << QStringList {
        "start reset-data A 5.6.0 gone", "start reset-data A 5.6.0 gone", "end ok"
    } << QStringList { "interrupted", "ok" } << QString();
    QTest::newRow("an upgrade repairs a reset")
        << QStringList { "start reset-data A 5.6.0 gone", "start upgrade A 5.7.0 gone", "end ok" }
        << QStringList { "interrupted", "ok" } << QString();
    QTest::newRow("another adapter's") << QStringList { "start upgrade B 6.0.0 gone" }
                                       << QStringList { "interrupted" } << QString();
    QTest::newRow("lines of an earlier version")
        << QStringList { "line upgrade A", "line reset-data A" } << QStringList { "ok", "ok" }
        << QString();
}

void TstJournal::journal_reads_each_state()
{
    QFETCH(QStringList, script);
    QFETCH(QStringList, results);
    QFETCH(QString, repair);

    const qint64 gone = ended_process();
    QVERIFY(gone > 0);
    QVERIFY(!process_running(gone));
    std::optional<history::Entry> last;
    for (const QString &step : script) {
        const QStringList w = step.split(QLatin1Char(' '));
        history::Entry e;
        e.time = QDateTime::currentDateTimeUtc();
        e.tool_version = QStringLiteral("v4.1.0");
        if (w[0] == QLatin1String("start")) {
            e.operation = w[1];
            e.serial = w[2] == QLatin1String("A") ? SERIAL_A : SERIAL_B;
            e.from = QStringLiteral("5.6.0");
            e.to = w[3];
            e.id = history::new_id();
            e.pid = w[4] == QLatin1String("gone") ? gone
                : w[4] == QLatin1String("alive")  ? 1
                                                  : QCoreApplication::applicationPid();
            QString why;
            QVERIFY2(history::append_started(e, &why), qPrintable(why));
            last = e;
        } else if (w[0] == QLatin1String("end")) {
            QVERIFY(last);
            e = *last;
            e.result
                = w[1] == QLatin1String("ok") ? QStringLiteral("ok") : QStringLiteral("failed");
            e.device_changed = w[1] == QLatin1String("changed");
            QVERIFY(history::append(e));
        } else {
            e.operation = w[1];
            e.serial = SERIAL_A;
            e.result = QStringLiteral("ok");
            QVERIFY(history::append(e));
        }
    }

    const std::vector<history::Entry> entries = history::read();
    QStringList got;
    for (const history::Entry &e : entries)
        got << e.result;
    QCOMPARE(got, results);
    for (const history::Entry &e : entries) {
        // What was to be written is kept with the state, and an interrupted one says why.
        QVERIFY(!e.operation.isEmpty());
        QCOMPARE(e.open,
            e.result == QLatin1String("interrupted") || e.result == QLatin1String("running"));
        QCOMPARE(e.error.isEmpty(), e.result != QLatin1String("interrupted"));
    }
    const std::optional<history::Entry> pending = history::pending_repair(entries, SERIAL_A);
    QCOMPARE(pending ? history::repair_text(*pending) : QString(), repair);
    const ops::JournalRepair journal = ops::journal_repair(SERIAL_A);
    QCOMPARE(journal.text, repair);
    // An interrupted upgrade names what the repair writes again.
    QCOMPARE(journal.upgrade_to,
        pending && pending->operation == QLatin1String("upgrade") ? QStringLiteral("6.0.0")
                                                                  : QString());

    // Every line the file holds is whole JSON, and the started records are nothing that a
    // reader of completed lines alone (an earlier version) takes for an operation.
    QFile file(history::path());
    QVERIFY(file.open(QIODevice::ReadOnly));
    int completed = 0;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.isEmpty())
            continue;
        QVERIFY(QJsonDocument::fromJson(line).isObject());
        if (history::from_line(line))
            ++completed;
    }
    const auto ended = std::count_if(script.begin(), script.end(),
        [](const QString &s) { return !s.startsWith(QLatin1String("start")); });
    QCOMPARE(completed, int(ended));
}

// Once the next operation on the adapter has closed an interrupted one, it reads back as
// interrupted whatever process later runs under its id, and the file only grew.
void TstJournal::interrupted_stays_so_once_closed()
{
    history::Entry e;
    e.time = QDateTime::currentDateTimeUtc();
    e.operation = QStringLiteral("upgrade");
    e.serial = SERIAL_A;
    e.to = QStringLiteral("6.0.0");
    e.id = history::new_id();
    e.pid = ended_process();
    QVERIFY(history::append_started(e));
    QFile file(history::path());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray before = file.readAll();
    file.close();

    QCOMPARE(history::close_interrupted(history::read(), SERIAL_B), 0); // not that adapter's
    QCOMPARE(history::close_interrupted(history::read(), SERIAL_A), 1);
    QCOMPARE(history::close_interrupted(history::read(), SERIAL_A), 0); // closed already
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray after = file.readAll();
    file.close();
    QVERIFY(after.startsWith(before));
    QCOMPARE(after.count('\n'), 2);

    // The id now names a process that runs (this one): the closed record stays interrupted.
    QByteArray rewritten = after;
    rewritten.replace(QByteArray("\"pid\":") + QByteArray::number(e.pid),
        QByteArray("\"pid\":") + QByteArray::number(QCoreApplication::applicationPid()));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(rewritten);
    file.close();
    const std::vector<history::Entry> entries = history::read();
    QCOMPARE(entries.size(), std::size_t(1));
    QCOMPARE(entries[0].result, QStringLiteral("interrupted"));
    QVERIFY(!entries[0].open);
    QVERIFY(history::pending_repair(entries, SERIAL_A));
}

// The started record must reach the disk before the device is touched: when it cannot (a
// folder stands where the history file belongs), the operation stops with the reason and the
// device's flash is what it was.
void TstJournal::unwritable_journal_leaves_the_device_alone()
{
    const auto device = emu::attach();
    const emu::Bytes flash_before = device->read(emu::FLASH_BASE, emu::FLASH_SIZE);
    QVERIFY(QDir().mkpath(history::path()));
    DeviceLocks locks;
    QString error;
    try {
        ops::reset_data(locks);
    } catch (const durable::WriteError &e) {
        error = QString::fromUtf8(e.what());
    }
    QVERIFY2(error.contains(QStringLiteral("history.jsonl")), qPrintable(error));
    QVERIFY2(
        error.contains(QStringLiteral("nothing was written to the adapter")), qPrintable(error));
    QVERIFY(device->read(emu::FLASH_BASE, emu::FLASH_SIZE) == flash_before);
    for (const emu::Exchange &x : device->exchanges())
        QVERIFY(x.code != CMD_ERASE_FLASH && x.code != CMD_WRITE_FLASH);
}

void TstJournal::leftovers_of_ended_writers_go_data()
{
    QTest::addColumn<QString>("path"); // below ~/.vexatool; <gone> and <here> are process ids
    QTest::addColumn<QString>("kind"); // file, link, hard link, folder
    QTest::addColumn<int>("age_s");
    QTest::addColumn<bool>("removed");

    QTest::newRow("a backup's, writer gone")
        << "backups/0102030405060708090A0B0C/"
           ".block1_20261216T030405678Z_v5.6.0.bin.tmp-<gone>-Ab1x9Z"
        << "file" << 0 << true;
    QTest::newRow("the manifest's, writer gone") << "cache/.manifest.json.tmp-<gone>-q8Lm2P"
                                                 << "file" << 0 << true;
    QTest::newRow("a cached image's, writer gone")
        << "cache/firmware/.Vexa_v5.7.0.ebf.tmp-<gone>-Zz0000"
        << "file" << 0 << true;
    QTest::newRow("the settings', writer at work") << ".settings.json.tmp-<here>-AAAAAA"
                                                   << "file" << 0 << false;
    QTest::newRow("an earlier version's, an hour and more old") << "cache/.manifest.json.tmp-k3JqWe"
                                                                << "file" << 2 * 3600 << true;
    QTest::newRow("an earlier version's, just written") << "cache/.manifest.json.tmp-k3JqWe"
                                                        << "file" << 0 << false;
    QTest::newRow("a link named like one") << "cache/.manifest.json.tmp-<gone>-q8Lm2P"
                                           << "link" << 0 << false;
    QTest::newRow("a file with a second link") << "cache/.manifest.json.tmp-<gone>-q8Lm2P"
                                               << "hard link" << 0 << false;
    QTest::newRow("a folder named like one") << "cache/.manifest.json.tmp-<gone>-q8Lm2P"
                                             << "folder" << 0 << false;
    QTest::newRow("not of our naming") << "cache/manifest.json.tmp"
                                       << "file" << 2 * 3600 << false;
    QTest::newRow("the history") << "history.jsonl"
                                 << "file" << 2 * 3600 << false;
}

void TstJournal::leftovers_of_ended_writers_go()
{
    QFETCH(QString, path);
    QFETCH(QString, kind);
    QFETCH(int, age_s);
    QFETCH(bool, removed);

    const QString root = durable::private_root();
    path.replace(QStringLiteral("<gone>"), QString::number(ended_process()));
    path.replace(QStringLiteral("<here>"), QString::number(QCoreApplication::applicationPid()));
    const QString file = root + QLatin1Char('/') + path;
    QVERIFY(QDir().mkpath(QFileInfo(file).absolutePath()));
    // What a link would lead to lies outside, and must stay as it is.
    const QString outside = _home->path() + QStringLiteral("/outside.bin");
    QFile target(outside);
    QVERIFY(target.open(QIODevice::WriteOnly));
    target.write("not ours");
    target.close();
    if (kind == QLatin1String("link")) {
        QVERIFY(QFile::link(outside, file));
    } else if (kind == QLatin1String("hard link")) {
        QCOMPARE(
            ::link(QFile::encodeName(outside).constData(), QFile::encodeName(file).constData()), 0);
    } else if (kind == QLatin1String("folder")) {
        QVERIFY(QDir().mkpath(file));
    } else {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(16384, 'x'));
    }
    if (age_s > 0) {
        const qint64 when = QDateTime::currentSecsSinceEpoch() - age_s;
        const struct utimbuf times = { when, when };
        QCOMPARE(::utime(QFile::encodeName(file).constData(), &times), 0);
    }

    const int count = leftovers::remove_abandoned();
    QCOMPARE(count, removed ? 1 : 0);
    struct stat st = {};
    QCOMPARE(::lstat(QFile::encodeName(file).constData(), &st) != 0, removed);
    QVERIFY(target.open(QIODevice::ReadOnly));
    QCOMPARE(target.readAll(), QByteArray("not ours"));
}

QTEST_GUILESS_MAIN(TstJournal)
#include "tst_journal.moc"
