// What the operations layer does around a device write so that a user can trust it: the
// computer is kept awake through logind's inhibitor (a private D-Bus daemon stands in for the
// system bus, a small logind of ours for systemd-logind), and each operation leaves one line in
// the update history, however it ends.

#include "core/device/flash_map.h"
#include "core/device/hid_protocol.h"
#include "core/local/history.h"
#include "core/operations.h"
#include "core/sleep_inhibitor.h"
#include "emulator/emulator.h"
#include "support/fake_logind.h"
#include "support/test_support.h"
#include "version.h"

#include <QCryptographicHash>
#include <QFile>
#include <QThread>
#include <QtTest>

#include <memory>

using namespace vexa;
using namespace vexa::test;

class TstWriteTrust : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void inhibitor_spans_the_write_data();
    void inhibitor_spans_the_write();
    void write_goes_on_without_logind();
    void history_records_each_end_data();
    void history_records_each_end();
    void history_reading_skips_what_is_not_ours();
    void history_appends_whole_lines_from_many_threads();

private:
    PrivateSystemBus _system;
    FakeLogind *_logind = nullptr;
    std::unique_ptr<TempHome> _home;
    DeviceLocks _lock;
};

void TstWriteTrust::initTestCase()
{
    const QString error = _system.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    _logind = _system.logind;
}

void TstWriteTrust::init()
{
    emu::reset();
    _home = std::make_unique<TempHome>();
    _logind->forget();
}

void TstWriteTrust::cleanup()
{
    _home.reset();
    emu::reset();
}

// ---- the sleep inhibitor ----

void TstWriteTrust::inhibitor_spans_the_write_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<int>("fault"); // -1: none
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<QString>("why");

    const int none = -1;
    const int write_error = int(emu::FaultKind::WriteError);
    const int vanish = int(emu::FaultKind::Vanish);
    QTest::newRow("upgrade") << "upgrade" << none << true << "Writing firmware";
    QTest::newRow("upgrade, device error")
        << "upgrade" << write_error << false << "Writing firmware";
    QTest::newRow("upgrade, unplugged") << "upgrade" << vanish << false << "Writing firmware";
    QTest::newRow("reset") << "reset" << none << true << "Resetting the user data";
    QTest::newRow("reset, unplugged") << "reset" << vanish << false << "Resetting the user data";
    QTest::newRow("boot mode") << "boot" << none << true << "Writing the boot mode";
    QTest::newRow("boot mode, device error")
        << "boot" << write_error << false << "Writing the boot mode";
}

void TstWriteTrust::inhibitor_spans_the_write()
{
    QFETCH(QString, operation);
    QFETCH(int, fault);
    QFETCH(bool, succeeds);
    QFETCH(QString, why);
    auto device = emu::attach();
    if (fault >= 0) // the third write of the operation fails: the device is being written
        device->inject({ emu::FaultKind(fault), vexa::CMD_WRITE_FLASH, 2 });

    // Every device report finds the inhibitor taken and held.
    int reports = 0;
    bool held_throughout = true;
    ops::Listener listener;
    listener.progress = [&](double, double, const progress::Span &) {
        ++reports;
        const QList<InhibitCall> calls = _logind->calls();
        held_throughout = held_throughout && calls.size() == 1 && !released(calls.first());
    };
    // Nothing is taken before the device is open and read.
    int calls_at_connect = -1;
    listener.connected = [&](const VexaDevice &) { calls_at_connect = _logind->calls().size(); };

    bool ok = true;
    try {
        if (operation == QLatin1String("upgrade"))
            ops::write_firmware(make_image(3000), QStringLiteral("5.7.0"), _lock, listener);
        else if (operation == QLatin1String("reset"))
            ops::reset_data(_lock, listener);
        else
            ops::write_boot_mode(3, _lock, listener);
    } catch (const std::exception &) {
        ok = false;
    }
    QCOMPARE(ok, succeeds);
    QCOMPARE(calls_at_connect, 0);
    if (operation != QLatin1String("boot")) // the boot-mode write reports no progress
        QVERIFY(reports > 0);
    QVERIFY(held_throughout);

    const QList<InhibitCall> calls = _logind->calls();
    QCOMPARE(calls.size(), 1);
    QCOMPARE(calls[0].what, QStringLiteral("sleep:shutdown:idle"));
    QCOMPARE(calls[0].who, QStringLiteral("Vexa Firmware Tool"));
    QVERIFY2(calls[0].why.startsWith(why), qPrintable(calls[0].why));
    QCOMPARE(calls[0].mode, QStringLiteral("block"));
    QVERIFY(released(calls[0])); // released when the write ended, however it ended
}

void TstWriteTrust::write_goes_on_without_logind()
{
    // A system bus without logind: the write goes on, uninhibited.
    QVERIFY(_system.serve_logind(false));
    auto device = emu::attach();
    const QString serial = ops::write_boot_mode(2, _lock);
    QVERIFY(_system.serve_logind(true));
    QCOMPARE(serial, QStringLiteral("0102030405060708090A0B0C"));
    QVERIFY(_logind->calls().isEmpty());
    QCOMPARE(device->read(FLASH_BLOCK1_ADDR + B1_PC_ENUM_OFF, 1).at(0), 2);

    // Held directly, the inhibitor says whether the system granted it.
    QVERIFY(SleepInhibitor(QStringLiteral("test")).held());
}

// ---- the update history ----

void TstWriteTrust::history_records_each_end_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<int>("fault");
    QTest::addColumn<QString>("result");
    QTest::addColumn<QString>("to");

    const int none = -1;
    QTest::newRow("upgrade") << "upgrade" << none << "ok"
                             << "5.7.0";
    // A failed upgrade still says what it was to write: the version, and the image below.
    QTest::newRow("upgrade, device error")
        << "upgrade" << int(emu::FaultKind::WriteError) << "failed"
        << "5.7.0";
    // Cut off: the adapter pulled out in the middle of the write.
    QTest::newRow("upgrade, unplugged") << "upgrade" << int(emu::FaultKind::Vanish) << "failed"
                                        << "5.7.0";
    QTest::newRow("reset") << "reset-data" << none << "ok"
                           << "5.6.0";
    QTest::newRow("boot mode") << "boot-mode" << none << "ok"
                               << "5.6.0";
    QTest::newRow("no device") << "no device" << none << "failed"
                               << "5.7.0";
}

void TstWriteTrust::history_records_each_end()
{
    QFETCH(QString, operation);
    QFETCH(int, fault);
    QFETCH(QString, result);
    QFETCH(QString, to);
    const QByteArray image = make_image(3000);
    std::shared_ptr<emu::Device> device;
    if (operation != QLatin1String("no device"))
        device = emu::attach();
    if (fault >= 0)
        device->inject({ emu::FaultKind(fault), vexa::CMD_WRITE_FLASH, 2 });

    const QDateTime before = QDateTime::currentDateTimeUtc().addMSecs(-1);
    QString error;
    try {
        if (operation == QLatin1String("upgrade") || operation == QLatin1String("no device"))
            ops::write_firmware(image, QStringLiteral("v5.7.0"), _lock);
        else if (operation == QLatin1String("reset-data"))
            ops::reset_data(_lock);
        else
            ops::write_boot_mode(4, _lock);
    } catch (const std::exception &e) {
        error = QString::fromUtf8(e.what());
    }

    // The file holds complete lines: an operation that reached the device its started record
    // first, then its completed line; the reader gives back one entry, field by field.
    QFile file(history::path());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    QCOMPARE(lines.size(), device ? 3 : 2);
    QVERIFY(lines.last().isEmpty());
    if (device) {
        // The started record is nothing a reader of completed lines takes for one.
        QVERIFY(!history::from_line(lines[0]));
        QVERIFY(history::from_line(lines[1]));
    }
    const std::vector<history::Entry> entries = history::read();
    QCOMPARE(entries.size(), std::size_t(1));
    const history::Entry &e = entries[0];
    QCOMPARE(e.started, bool(device));
    QCOMPARE(e.open, false);
    QCOMPARE(e.id.isEmpty(), !device);
    QCOMPARE(e.pid, device ? QCoreApplication::applicationPid() : 0);
    // Both faults strike a write after the erase: the device had begun to change.
    QCOMPARE(e.device_changed, fault >= 0);
    QVERIFY(e.time >= before && e.time <= QDateTime::currentDateTimeUtc());
    QCOMPARE(e.time.timeSpec(), Qt::UTC);
    const bool upgrade
        = operation == QLatin1String("upgrade") || operation == QLatin1String("no device");
    QCOMPARE(e.operation, upgrade ? QStringLiteral("upgrade") : operation);
    QCOMPARE(e.serial, device ? QStringLiteral("0102030405060708090A0B0C") : QString());
    QCOMPARE(e.from, device ? QStringLiteral("5.6.0") : QString());
    QCOMPARE(e.to, to);
    QCOMPARE(e.result, result);
    QCOMPARE(e.error, error);
    QCOMPARE(e.error.isEmpty(), result == QLatin1String("ok"));
    QVERIFY(e.duration_ms >= 0 && e.duration_ms < 60000);
    QCOMPARE(e.tool_version, QString::fromLatin1(APP_VERSION));
    if (upgrade) {
        QCOMPARE(e.source, QStringLiteral("file"));
        QCOMPARE(e.md5,
            QString::fromLatin1(QCryptographicHash::hash(image, QCryptographicHash::Md5).toHex()));
        QCOMPARE(e.sha256,
            QString::fromLatin1(
                QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex()));
    } else {
        QCOMPARE(e.source, QString());
        QCOMPARE(e.md5, QString());
    }
    QCOMPARE(e.boot_mode.has_value(), operation == QLatin1String("boot-mode"));
    if (e.boot_mode)
        QCOMPARE(*e.boot_mode, 4);
}

void TstWriteTrust::history_reading_skips_what_is_not_ours()
{
    history::Entry good;
    good.time = QDateTime::currentDateTimeUtc();
    good.operation = QStringLiteral("upgrade");
    good.result = QStringLiteral("ok");
    good.serial = QStringLiteral("AA");
    QVERIFY(history::append(good));
    QFile file(history::path());
    QVERIFY(file.open(QIODevice::Append));
    const QByteArray line = QByteArray::fromStdString(history::to_json(good).dump());
    file.write(line.left(line.size() / 2) + '\n'); // torn by a crash in the middle of a write
    file.write("not json at all\n");
    file.write("[1, 2, 3]\n");
    file.write(R"({"time":"2026-01-01T00:00:00.000Z","operation":7,"result":"ok"})"
               "\n");
    file.write(R"({"time":"yesterday","operation":"upgrade","result":"ok"})"
               "\n");
    file.write(R"({"time":"2026-01-01T00:00:00.000Z","operation":"upgrade"})"
               "\n");
    file.write(
        R"({"time":"2026-01-01T00:00:00.000Z","operation":"x","result":"ok","boot_mode":"3"})"
        "\n");
    file.write(QByteArray(70000, 'x') + '\n'); // far longer than any line of ours
    file.write("\n");
    file.close();
    good.serial = QStringLiteral("BB");
    QVERIFY(history::append(good));

    const std::vector<history::Entry> entries = history::read();
    QCOMPARE(entries.size(), std::size_t(2));
    QCOMPARE(entries[0].serial, QStringLiteral("AA"));
    QCOMPARE(entries[1].serial, QStringLiteral("BB"));

    // An unwritable folder is an error to report, not a crash; nothing is lost.
    QString why;
    QVERIFY(!history::append(good, &why, QStringLiteral("/proc/no/such/history.jsonl")));
    QVERIFY(!why.isEmpty());
    QCOMPARE(history::read().size(), std::size_t(2));
}

void TstWriteTrust::history_appends_whole_lines_from_many_threads()
{
    constexpr int THREADS = 4;
    constexpr int EACH = 50;
    std::vector<std::unique_ptr<QThread>> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back(QThread::create([t] {
            history::Entry e;
            e.time = QDateTime::currentDateTimeUtc();
            e.operation = QStringLiteral("upgrade");
            e.result = QStringLiteral("failed");
            e.error = QString(2000, QChar(u'a' + t)); // long lines, to cross any buffer border
            for (int i = 0; i < EACH; ++i)
                history::append(e);
        }));
        threads.back()->start();
    }
    for (auto &t : threads)
        t->wait();
    const std::vector<history::Entry> entries = history::read();
    QCOMPARE(int(entries.size()), THREADS * EACH);
    for (const history::Entry &e : entries)
        QCOMPARE(e.error, QString(2000, e.error.at(0)));
}

QTEST_GUILESS_MAIN(TstWriteTrust)
#include "tst_write_trust.moc"
