// Nothing lost, nothing stranded, at the device layer: the Block 1 backups on their own (names,
// order, the limit of 20, a clock set back, damaged files, unsafe serials, an unwritable
// folder), the backup every operation makes before it sends anything, an operation stopped by
// a backup that cannot be written with the flash untouched, and a device whose Block 1 is
// incomplete: refused by the data reset and the boot-mode write, repaired by an upgrade from
// the newest backup or, without one, from the default settings.

#include "core/device/block1_backup.h"
#include "core/device/vexa_device.h"
#include "emulator/emulator.h"
#include "support/device_fixture.h"
#include "support/test_support.h"

#include <QtTest>

#include <memory>

using namespace vexa::test;
using vexa::Block1Source;
using vexa::Bytes;
using vexa::VexaDevice;
namespace backup = vexa::block1_backup;
namespace emu = vexa::emu;

namespace {

// Compared as a whole with the text of the refusals below, so a change to the wording on either
// side must be made on both.
const QString INCOMPLETE
    = QStringLiteral("Block 1 不完整（上次写入被中断），请先升级固件以修复设备");
// Well-formed like the default serial (24 upper-case hex digits), so its copies go to a folder of
// its own and not to the one shared by unusable serials.
const QString OTHER_SERIAL = QStringLiteral("A0B1C2D3E4F5061728394A5B");
// A fixed UTC time with milliseconds keeps the file names predictable: 21:30:12.345 appears in a
// name as 20261215T213012345Z.
const QDateTime T0(QDate(2026, 12, 15), QTime(21, 30, 12, 345), QTimeZone::utc());

// Travels through the test tables as int, which is why the rows cast it and run() switches on an
// int.
enum Operation { Upgrade, Reset, BootMode };

// A complete Block 1 with recognisable settings.
Bytes complete_block1(std::uint32_t seed)
{
    // The marks go in after the pattern, which would otherwise overwrite them. Tests that need an
    // incomplete block spoil just the first or the last of them. Different seeds keep the copies
    // distinguishable by content.
    Bytes b1 = pattern(BLOCK1_BYTES, seed);
    b1[0] = 0x55;
    b1[64] = 0x55;
    b1[65] = 0xAA;
    b1[16383] = 0xAA;
    return b1;
}

QByteArray file_bytes(const QString &path)
{
    // A file that cannot be opened reads as empty, so comparing it with a full Block 1 fails
    // instead of passing unnoticed.
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

Bytes as_bytes(const QByteArray &a)
{
    return Bytes(a.begin(), a.end());
}

void write_file(const QString &path, const QByteArray &bytes)
{
    // The parent folders may not exist yet: some tests place a file before any backup has been
    // saved.
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    // QVERIFY returns from this helper only. The calling test is marked as failed but runs on.
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// Exceptions pass through to the caller, which the unwritable-backup test depends on. A value
// other than Upgrade or Reset ends up as the boot-mode write.
void run(int op, VexaDevice &dev)
{
    switch (op) {
    case Upgrade:
        dev.flash_firmware(pattern(500, 3), { 5, 7, 0 });
        break;
    case Reset:
        dev.delete_data();
        break;
    default:
        dev.set_pc_enum_type(4);
        break;
    }
}

void add_operation_rows()
{
    QTest::addColumn<int>("op");
    QTest::newRow("upgrade") << int(Upgrade);
    QTest::newRow("data reset") << int(Reset);
    QTest::newRow("boot-mode write") << int(BootMode);
}

// Block 1 of the default setup device, cut off at `erased_from` (the rest erased).
void cut_block1(emu::Device &device, std::size_t erased_from)
{
    // With erased_from = 66, bytes 0 to 65 stay and the 16318 bytes from offset 66 to the end
    // become 0xFF, the erased state.
    device.load(BLOCK1_ADDR + u32(erased_from), Bytes(BLOCK1_BYTES - erased_from, 0xFF));
}

} // namespace

// State that outlasts a test sits in the emulator and in the temporary home. Both are renewed
// around every data row, so the rows don't depend on their order and can be run singly.
class TestBlock1Safety : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        // Qt Test calls this before each row of each test. Without the fresh home, copies saved by
        // one row would count in the next one's limits and newest-copy checks.
        emu::reset();
        _home = std::make_unique<TempHome>();
    }
    void cleanup()
    {
        // Runs after a failed test too, so a device left attached by an early return doesn't reach
        // the next row.
        emu::reset();
        _home.reset();
    }

    // ---- the backups on their own ----

    void saved_copy_is_the_newest_of_its_device()
    {
        const Bytes first = complete_block1(1);
        const Bytes second = complete_block1(2);
        const QString p1 = backup::save(DEFAULT_SERIAL, QStringLiteral("5.6.0"), first, T0);
        const QString p2
            = backup::save(DEFAULT_SERIAL, QStringLiteral("5.7.0"), second, T0.addSecs(60));

        // Pins the whole layout: one folder per serial, then the UTC time and the firmware version
        // in the name.
        QCOMPARE(p1,
            _home->path() + QStringLiteral("/.vexatool/backups/") + DEFAULT_SERIAL
                + QStringLiteral("/block1_20261215T213012345Z_v5.6.0.bin"));
        QVERIFY(p2.endsWith(QStringLiteral("/block1_20261215T213112345Z_v5.7.0.bin")));
        QVERIFY(as_bytes(file_bytes(p1)) == first);

        const auto newest = backup::newest(DEFAULT_SERIAL);
        QVERIFY(newest);
        QCOMPARE(newest->path, p2);
        QVERIFY(newest->data == second);
        // Devices keep their own copies; no temporary file is left behind.
        QVERIFY(!backup::newest(OTHER_SERIAL));
        // Hidden files are counted as well, so a leftover whose name starts with a dot would show
        // up as a third entry.
        QCOMPARE(
            QDir(backup::folder(DEFAULT_SERIAL)).entryList(QDir::Files | QDir::Hidden).size(), 2);
    }

    void keeps_the_newest_twenty()
    {
        // The copies are one second apart, from 21:30:12 to 21:30:36. With 20 kept, the five
        // oldest (i = 0 to 4) must go.
        for (int i = 0; i < 25; ++i)
            backup::save(
                DEFAULT_SERIAL, QStringLiteral("5.6.0"), complete_block1(100 + i), T0.addSecs(i));
        // The list runs from newest to oldest: first i = 24 (12 + 24 = second 36), last i = 5
        // (second 17).
        const QStringList names = backup::list(DEFAULT_SERIAL);
        QCOMPARE(names.size(), backup::KEEP_PER_DEVICE);
        QVERIFY(names.first().contains(QStringLiteral("213036345Z"))); // the 25th
        QVERIFY(names.last().contains(QStringLiteral("213017345Z"))); // the 6th
        // Seed 124 is 100 + 24, the last copy saved, so the content is checked along with the
        // name.
        QVERIFY(backup::newest(DEFAULT_SERIAL)->data == complete_block1(124));
    }

    void a_clock_set_back_still_makes_the_newest_copy()
    {
        backup::save(DEFAULT_SERIAL, QStringLiteral("5.6.0"), complete_block1(1), T0);
        // The clock now says a day earlier, and there are already 20 later-named copies.
        for (int i = 1; i < backup::KEEP_PER_DEVICE; ++i)
            backup::save(
                DEFAULT_SERIAL, QStringLiteral("5.6.0"), complete_block1(1 + i), T0.addSecs(i));
        // Named by the clock alone, this copy would sort below the 20 present and be the first one
        // dropped by the limit. It must instead survive, rank as newest and push out an older one.
        const QString path = backup::save(
            DEFAULT_SERIAL, QStringLiteral("5.6.1"), complete_block1(99), T0.addDays(-1));
        QVERIFY(QFile::exists(path));
        QCOMPARE(backup::newest(DEFAULT_SERIAL)->path, path);
        QVERIFY(backup::newest(DEFAULT_SERIAL)->data == complete_block1(99));
        QCOMPARE(backup::list(DEFAULT_SERIAL).size(), backup::KEEP_PER_DEVICE);
    }

    void damaged_copies_are_skipped_data()
    {
        QTest::addColumn<QByteArray>("content");
        // Has the right size and all marks but the last, so a check of the length alone would
        // accept it.
        Bytes incomplete = complete_block1(5);
        incomplete[16383] = 0xFF;
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("cut short") << QByteArray(8000, 'x');
        QTest::newRow("one byte too many") << QByteArray(16385, '\x55');
        QTest::newRow("incomplete Block 1")
            << QByteArray(reinterpret_cast<const char *>(incomplete.data()), 16384);
    }
    void damaged_copies_are_skipped()
    {
        QFETCH(QByteArray, content);
        const QString good
            = backup::save(DEFAULT_SERIAL, QStringLiteral("5.6.0"), complete_block1(7), T0);
        // The 2027 date sorts after T0, so the damaged copy is the first candidate. With an
        // earlier date the good copy would be found without the bad one being looked at.
        const QString bad = backup::folder(DEFAULT_SERIAL)
            + QStringLiteral("/block1_20270101T000000000Z_v5.7.0.bin");
        write_file(bad, content);
        write_file(backup::folder(DEFAULT_SERIAL) + QStringLiteral("/notes.txt"), "foreign");

        // Capturing has to begin before newest() is called, as the warning is logged during that
        // call.
        LogCapture log;
        const auto newest = backup::newest(DEFAULT_SERIAL);
        QVERIFY(newest);
        QCOMPARE(newest->path, good);
        QVERIFY(
            log.contains(DEVICE_LOG, QtWarningMsg, QStringLiteral("备份文件无效，已跳过: ") + bad));
    }

    void a_serial_never_becomes_a_path_data()
    {
        // Each row breaks the expected form in one way: no characters, path separators and dots,
        // lower-case hex digits, or 26 characters instead of 24.
        QTest::addColumn<QString>("serial");
        QTest::newRow("empty") << QString();
        QTest::newRow("parent folders") << QStringLiteral("../../../../tmp/evil");
        QTest::newRow("lower case") << QStringLiteral("0102030405060708090a0b0c");
        QTest::newRow("too long") << DEFAULT_SERIAL + QStringLiteral("00");
    }
    void a_serial_never_becomes_a_path()
    {
        QFETCH(QString, serial);
        const QString path = backup::save(serial, QStringLiteral("5.6.0"), complete_block1(1), T0);
        // The path is compared as text, without resolving "..", so a serial that had slipped into
        // it would show. All these serials share the one folder.
        QCOMPARE(QFileInfo(path).path(), backup::root() + QStringLiteral("/no-serial"));
    }

    void refuses_what_it_cannot_keep_data()
    {
        QTest::addColumn<bool>("folder_is_a_file");
        QTest::addColumn<bool>("incomplete");
        QTest::newRow("backups folder is a file") << true << false;
        QTest::newRow("incomplete Block 1") << false << true;
    }
    void refuses_what_it_cannot_keep()
    {
        QFETCH(bool, folder_is_a_file);
        QFETCH(bool, incomplete);
        // A plain file under the folder's name makes creating the folder fail, whatever rights the
        // test runs with.
        if (folder_is_a_file)
            write_file(backup::root(), "not a folder");
        Bytes b1 = complete_block1(3);
        if (incomplete)
            b1[0] = 0xFF;
        QVERIFY_THROWS_EXCEPTION(
            vexa::Block1BackupError, backup::save(DEFAULT_SERIAL, QStringLiteral("5.6.0"), b1, T0));
        // Listing must cope with the same obstacle: it gives an empty list where the folder can't
        // exist.
        QVERIFY(backup::list(DEFAULT_SERIAL).isEmpty());
    }

    // ---- the device operations ----

    void every_operation_backs_up_first_data() { add_operation_rows(); }
    void every_operation_backs_up_first()
    {
        QFETCH(int, op);
        auto device = emu::attach();
        VexaDevice dev;
        QVERIFY(dev.try_connect());
        // Copied before the operation runs, because a successful one changes the cached block.
        const Bytes before = dev._block1_data;
        LogCapture log;
        run(op, dev);

        const auto newest = backup::newest(DEFAULT_SERIAL);
        QVERIFY(newest);
        QVERIFY(newest->data == before);
        // The name carries the version the device had before the operation, even in the upgrade
        // row, which writes 5.7.0.
        QVERIFY(newest->path.endsWith(QStringLiteral("_v5.6.0.bin")));
        QVERIFY(
            log.contains(DEVICE_LOG, QtInfoMsg, QStringLiteral("Block 1 已备份: ") + newest->path));
    }

    void unwritable_backup_stops_before_any_traffic_data() { add_operation_rows(); }
    void unwritable_backup_stops_before_any_traffic()
    {
        QFETCH(int, op);
        auto device = emu::attach();
        VexaDevice dev;
        QVERIFY(connected(dev, device));
        const Bytes flash = snapshot(*device);
        const Bytes cached = dev._block1_data;
        // Blocks only this device's folder; the backups root above it is an ordinary folder here.
        write_file(backup::folder(DEFAULT_SERIAL), "a file where the folder should be");

        QVERIFY_THROWS_EXCEPTION(vexa::Block1BackupError, run(op, dev));
        // After the failure the object must still describe the device: nothing sent, flash
        // unchanged, and the cached block and version as they were.
        QVERIFY(device->exchanges().empty());
        QVERIFY(snapshot(*device) == flash);
        QVERIFY(dev._block1_data == cached);
        QCOMPARE(dev.version(), QStringLiteral("5.6.0"));
    }

    void incomplete_block1_is_repaired_not_overwritten_data()
    {
        // Offset 0 loses every mark, 66 keeps those at 0, 64 and 65 so that firmware_info still
        // looks valid, and 16383 loses just the closing byte. Each is run with and without a
        // backup, six rows in all.
        QTest::addColumn<int>("erased_from"); // Block 1 erased from this offset on
        QTest::addColumn<bool>("with_backup");
        for (const bool with : { true, false }) {
            const char *which = with ? "backup" : "no backup";
            QTest::addRow("erased whole, %s", which) << 0 << with;
            QTest::addRow("cut after firmware_info, %s", which) << 66 << with;
            QTest::addRow("cut before the closing byte, %s", which) << 16383 << with;
        }
    }
    void incomplete_block1_is_repaired_not_overwritten()
    {
        QFETCH(int, erased_from);
        QFETCH(bool, with_backup);
        auto device = emu::attach();
        // Read while the block is still whole; it serves both as the backup to restore from and as
        // the expected result.
        const Bytes settings = device->read(BLOCK1_ADDR, BLOCK1_BYTES);
        if (with_backup) {
            // Older copies and a newer one of another device must not be taken.
            backup::save(DEFAULT_SERIAL, QStringLiteral("5.5.0"), complete_block1(11), T0);
            backup::save(DEFAULT_SERIAL, QStringLiteral("5.6.0"), settings, T0.addSecs(1));
            backup::save(OTHER_SERIAL, QStringLiteral("5.6.0"), complete_block1(12), T0.addSecs(2));
        }
        // Must come before connecting, so that the device object reads the damaged block.
        cut_block1(*device, std::size_t(erased_from));

        VexaDevice dev;
        QVERIFY(connected(dev, device));
        QVERIFY(!dev.block1_complete());
        QVERIFY(dev.needs_repair());
        QCOMPARE(dev.version(), QString()); // whatever firmware_info claims
        const Bytes before = snapshot(*device);

        // Neither the reset nor the boot-mode write may take erased settings for the user's.
        std::mutex lock;
        QCOMPARE(outcome_of([&] { dev.delete_data(); }).text, INCOMPLETE);
        QCOMPARE(outcome_of([&] { dev.set_pc_enum_type(2, &lock); }).text, INCOMPLETE);
        // A refused boot-mode write must not keep the caller's mutex. The test unlocks it again
        // because destroying a locked std::mutex is undefined.
        QVERIFY(lock.try_lock());
        lock.unlock();
        QVERIFY(device->exchanges().empty());

        LogCapture log;
        const Bytes image = pattern(700, 21);
        const Block1Source source = dev.flash_firmware(image, { 5, 7, 2 });
        QCOMPARE(int(source), int(with_backup ? Block1Source::backup : Block1Source::defaults));
        // Without a backup the expected settings are those a data reset makes out of an all-zero
        // block, so nothing from the damaged one may show through.
        const Bytes base = with_backup ? settings : reset_block1(Bytes(BLOCK1_BYTES, 0));
        // The expected flash is built from the snapshot taken after the cut, and an empty
        // difference means the two match.
        const QString diff = flash_diff(
            snapshot(*device), flash_after_upgrade(before, image, { 6 }, { 5, 7, 2 }, base));
        QVERIFY2(diff.isEmpty(), qPrintable(diff));
        QCOMPARE(dev.version(), QStringLiteral("5.7.2"));
        QVERIFY(dev.block1_complete());
        // The incomplete Block 1 was not kept as a backup.
        QCOMPARE(backup::list(DEFAULT_SERIAL).size(), with_backup ? 2 : 0);
        if (with_backup)
            QVERIFY(log.contains(DEVICE_LOG, QtInfoMsg,
                QStringLiteral("修复 Block 1: 使用备份 ") + backup::newest(DEFAULT_SERIAL)->path));
        else
            QVERIFY(log.contains(DEVICE_LOG, QtWarningMsg,
                QStringLiteral("修复 Block 1: 没有设备 %1 的备份，使用默认设置")
                    .arg(DEFAULT_SERIAL)));

        // The next connection trusts it again.
        VexaDevice again;
        // A new object has no cached state from the repair, so it judges by what is in the flash.
        QVERIFY(again.try_connect());
        QCOMPARE(again.version(), QStringLiteral("5.7.2"));
        QVERIFY(!again.needs_repair());
    }

private:
    // Held by pointer so that init() can build a new home for each row and cleanup() can remove
    // it.
    std::unique_ptr<TempHome> _home;
};

QTEST_GUILESS_MAIN(TestBlock1Safety)
#include "tst_block1_safety.moc"
