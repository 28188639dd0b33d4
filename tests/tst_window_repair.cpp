// A device cut off in the middle of an operation, as a user meets it in the window: the cable is
// pulled at several points of the upgrade, the data reset and the boot-mode write, then plugged
// in again. The window shows the device as needing repair (also where Block 1 was never touched
// and still names the old version: the history knows the write did not end), the upgrade
// repairs it, and the device's Block 1 then holds the backed-up settings in every byte outside
// firmware_info. Also: a repair without a backup, and a backup
// folder that cannot be written, which stops every operation with the device untouched.
// Widgets are found by their object names.

#include "core/device/block1_backup.h"
#include "core/local/durable_file.h"
#include "core/local/history.h"
#include "support/device_fixture.h"
#include "tst_window_fixture.h"

#include <QProcess>
#include <QtTest>

using namespace vexa;
using namespace vexa::test;
using i18n::t;

namespace {

constexpr int IMAGE_SIZE = 3000;
constexpr int PAYLOAD_CHUNKS = (IMAGE_SIZE + 2 + 51) / 52; // 58 writes of the image and tail
constexpr int BLOCK1_HALF = 158; // the write in the middle of Block 1
constexpr char RED[] = "#C62828";

enum Operation { Upgrade, Reset, BootMode };

template<class T> T *widget(MainWindow &w, const char *name)
{
    T *found = w.findChild<T *>(QString::fromLatin1(name));
    if (!found)
        qFatal("no widget named %s", name);
    return found;
}

emu::Bytes block1_of(const emu::Device &device)
{
    return device.read(FLASH_BLOCK1_ADDR, BLOCK1_SIZE);
}

// Every byte of Block 1 but firmware_info (1 to 65), which an upgrade rewrites.
bool same_settings(const emu::Bytes &a, const emu::Bytes &b)
{
    return a.size() == b.size() && a[0] == b[0]
        && std::equal(a.begin() + 66, a.end(), b.begin() + 66);
}

// Starts `op` from the window, answering the reset's question and then the result box.
void start(int op, MainWindow &w, DialogHelper &dialogs)
{
    if (op == Reset)
        dialogs.answer(DialogHelper::click(QMessageBox::Yes));
    dialogs.answer(DialogHelper::click(QMessageBox::Ok));
    switch (op) {
    case Upgrade:
        widget<QPushButton>(w, "upgradeBtn")->click();
        break;
    case Reset:
        widget<QPushButton>(w, "deleteBtn")->click();
        break;
    default:
        pick(widget<QComboBox>(w, "bootModeCombo"), 3);
        break;
    }
}

// The window as it shows a device that needs repair.
void verify_needs_repair_shown(MainWindow &w)
{
    QCOMPARE(w.state(), MainWindow::State::needs_repair);
    const auto *hint = widget<QLabel>(w, "hintLabel");
    QVERIFY(hint->styleSheet().contains(QLatin1String(RED)));
    QVERIFY(hint->text().contains(DEVICE_SERIAL));
    QVERIFY(hint->text().contains(t("label.needs_repair_hint")));
    QCOMPARE(widget<QLabel>(w, "verCurrentLabel")->text(), t("label.needs_repair"));
    QVERIFY(widget<QPushButton>(w, "upgradeBtn")->isEnabled());
    QVERIFY(!widget<QPushButton>(w, "deleteBtn")->isEnabled());
    QVERIFY(!widget<QComboBox>(w, "bootModeCombo")->isEnabled());
}

} // namespace

class TstWindowRepair : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { init_window_tests(); }

    void cut_then_repair_data();
    void cut_then_repair();
    void interrupted_upgrade_is_offered_again();
    void repair_without_backup_resets_settings();
    void unwritable_backup_folder_stops_data();
    void unwritable_backup_folder_stops();
};

void TstWindowRepair::cut_then_repair_data()
{
    QTest::addColumn<int>("op");
    QTest::addColumn<int>("cut_at_write"); // the write request during which the cable goes
    // Block 1 was left incomplete: the repair rebuilds it from the backup.
    QTest::addColumn<bool>("restored");
    QTest::newRow("upgrade, in the Block 6 write") << int(Upgrade) << 10 << false;
    QTest::newRow("upgrade, right after the sector-1 erase")
        << int(Upgrade) << PAYLOAD_CHUNKS << true;
    QTest::newRow("upgrade, in the middle of the Block 1 write")
        << int(Upgrade) << PAYLOAD_CHUNKS + BLOCK1_HALF << true;
    QTest::newRow("data reset, in the middle of the Block 1 write")
        << int(Reset) << BLOCK1_HALF << true;
    QTest::newRow("boot-mode write, in the middle of the Block 1 write")
        << int(BootMode) << BLOCK1_HALF << true;
}

void TstWindowRepair::cut_then_repair()
{
    QFETCH(int, op);
    QFETCH(int, cut_at_write);
    QFETCH(bool, restored);

    WindowFlow flow;
    const QByteArray image = make_image(IMAGE_SIZE, 5);
    flow.attach(QStringLiteral("5.6.0"), 2);
    flow.serve_release(image);
    MainWindow &w = flow.open();
    QVERIFY(flow.wait_ready());
    const emu::Bytes settings = block1_of(*flow.device);

    flow.device->inject({ emu::FaultKind::Vanish, CMD_WRITE_FLASH, cut_at_write });
    DialogHelper dialogs;
    start(op, w, dialogs);
    QTRY_COMPARE_WITH_TIMEOUT(dialogs.pending_answers(), 0, FLOW_WAIT_MS);
    QTRY_VERIFY_WITH_TIMEOUT(!w.scene().device_known(), FLOW_WAIT_MS); // unplugged

    // Plugged in again: the same device, with what the cut left in its flash. It arrives with
    // that flash (a file made beforehand), so the monitor can never see it otherwise.
    const emu::Bytes left = flow.device->read(emu::FLASH_BASE, emu::FLASH_SIZE);
    const QString flash_file = flow.home.path() + QStringLiteral("/cut_device.bin");
    {
        QFile f(flash_file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(reinterpret_cast<const char *>(left.data()), qint64(left.size())),
            qint64(left.size()));
    }
    flow.device = emu::attach_file(flash_file.toStdString());
    QTRY_COMPARE_WITH_TIMEOUT(w.state(), MainWindow::State::needs_repair, FLOW_WAIT_MS);
    verify_needs_repair_shown(w);
    // Cut off in Block 6, the device's Block 1 is whole and names the old version: only the
    // history tells that the write did not end.
    QCOMPARE(block1_complete(block1_of(*flow.device)), !restored);

    // The repair is an upgrade; the settings come back from the backup.
    dialogs.answer(DialogHelper::click(QMessageBox::Ok));
    widget<QPushButton>(w, "upgradeBtn")->click();
    QTRY_COMPARE_WITH_TIMEOUT(dialogs.count(), op == Reset ? 3 : 2, FLOW_WAIT_MS);
    const SeenDialog box = dialogs.seen().last();
    QCOMPARE(box.icon, QMessageBox::Information);
    QCOMPARE(box.text.contains(t("msg.repair_restored")), restored);
    QVERIFY(box.text.contains(t("label.needs_repair")));
    QTRY_COMPARE_WITH_TIMEOUT(w.state(), MainWindow::State::update_avail, FLOW_WAIT_MS);
    QTRY_COMPARE_WITH_TIMEOUT(w.device_version(), QStringLiteral("5.7.0"), FLOW_WAIT_MS);

    const auto backup = block1_backup::newest(DEVICE_SERIAL);
    QVERIFY(backup);
    QVERIFY(backup->data == settings);
    const emu::Bytes repaired = block1_of(*flow.device);
    QVERIFY(same_settings(repaired, backup->data));
    QCOMPARE(int(repaired[1]), 5);
    QCOMPARE(int(repaired[2]), 7);
    // The monitor's next report shows the user's mode again.
    QTRY_COMPARE_WITH_TIMEOUT(
        widget<QComboBox>(w, "bootModeCombo")->currentIndex(), 2, FLOW_WAIT_MS);
    QCOMPARE(dialogs.unexpected(), 0);
}

// Another program was killed while it upgraded the device to 5.7.0, before it had touched
// Block 1: the device looks whole and names 5.6.0, but the window shows it as needing repair,
// offers 5.7.0 again although the catalogue lists another version first, and the upgrade
// repairs it; the history then holds the interrupted attempt and the repair.
void TstWindowRepair::interrupted_upgrade_is_offered_again()
{
    WindowFlow flow;
    const QByteArray image = make_image(IMAGE_SIZE, 7);
    flow.attach(QStringLiteral("5.6.0"), 2);
    flow.serve_manifest(
        { firmware_entry("5.8.0", make_image(IMAGE_SIZE, 8)), firmware_entry("5.7.0", image) });
    flow.serve_image(image);
    QProcess killed;
    killed.start(QStringLiteral("true"), {});
    QVERIFY(killed.waitForStarted());
    history::Entry attempt;
    attempt.time = QDateTime::currentDateTimeUtc();
    attempt.operation = QStringLiteral("upgrade");
    attempt.serial = DEVICE_SERIAL;
    attempt.from = QStringLiteral("5.6.0");
    attempt.to = QStringLiteral("5.7.0");
    attempt.id = history::new_id();
    attempt.pid = killed.processId();
    QVERIFY(killed.waitForFinished());
    QVERIFY(history::append_started(attempt));

    MainWindow &w = flow.open();
    QVERIFY(flow.wait_ready(MainWindow::State::needs_repair));
    verify_needs_repair_shown(w);
    QCOMPARE(widget<QComboBox>(w, "verTargetCombo")->currentText(), QStringLiteral("v5.7.0"));

    DialogHelper dialogs;
    dialogs.answer(DialogHelper::click(QMessageBox::Ok));
    widget<QPushButton>(w, "upgradeBtn")->click();
    QTRY_COMPARE_WITH_TIMEOUT(dialogs.count(), 1, FLOW_WAIT_MS);
    QCOMPARE(dialogs.seen().first().icon, QMessageBox::Information);
    QTRY_COMPARE_WITH_TIMEOUT(w.device_version(), QStringLiteral("5.7.0"), FLOW_WAIT_MS);
    QTRY_COMPARE_WITH_TIMEOUT(w.state(), MainWindow::State::update_avail, FLOW_WAIT_MS);

    const std::vector<history::Entry> entries = history::read();
    QCOMPARE(entries.size(), std::size_t(2));
    QCOMPARE(entries[0].id, attempt.id);
    QCOMPARE(entries[0].result, QStringLiteral("interrupted"));
    QCOMPARE(entries[1].result, QStringLiteral("ok"));
    QCOMPARE(entries[1].to, QStringLiteral("5.7.0"));
    QVERIFY(!history::pending_repair(entries, DEVICE_SERIAL));
    QCOMPARE(dialogs.unexpected(), 0);
}

void TstWindowRepair::repair_without_backup_resets_settings()
{
    WindowFlow flow;
    const QByteArray image = make_image(IMAGE_SIZE, 6);
    flow.attach(QStringLiteral("5.6.0"), 4);
    flow.device->load(FLASH_BLOCK1_ADDR + 100, emu::Bytes(BLOCK1_SIZE - 100, 0xFF));
    // Another major version: a device that needs repair is not asked about it.
    flow.serve_release(image, QStringLiteral("6.0.1"));
    MainWindow &w = flow.open();
    QVERIFY(flow.wait_ready(MainWindow::State::needs_repair));
    verify_needs_repair_shown(w);

    DialogHelper dialogs;
    dialogs.answer(DialogHelper::click(QMessageBox::Ok));
    widget<QPushButton>(w, "upgradeBtn")->click();
    QTRY_COMPARE_WITH_TIMEOUT(dialogs.count(), 1, FLOW_WAIT_MS);
    const SeenDialog box = dialogs.seen().first();
    QCOMPARE(box.icon, QMessageBox::Information);
    QVERIFY(box.text.contains(t("msg.repair_defaults")));
    QTRY_COMPARE_WITH_TIMEOUT(w.device_version(), QStringLiteral("6.0.1"), FLOW_WAIT_MS);

    // The default record of a data reset (boot mode "Auto") with the new firmware_info.
    const emu::Bytes defaults = reset_block1(emu::Bytes(BLOCK1_SIZE, 0));
    QVERIFY(block1_of(*flow.device) == upgraded_block1(defaults, { 6, 0, 1 }, IMAGE_SIZE));
    QTRY_COMPARE_WITH_TIMEOUT(
        widget<QComboBox>(w, "bootModeCombo")->currentIndex(), 0, FLOW_WAIT_MS);
    QCOMPARE(dialogs.unexpected(), 0);
}

void TstWindowRepair::unwritable_backup_folder_stops_data()
{
    QTest::addColumn<int>("op");
    QTest::newRow("upgrade") << int(Upgrade);
    QTest::newRow("data reset") << int(Reset);
    QTest::newRow("boot-mode write") << int(BootMode);
}

void TstWindowRepair::unwritable_backup_folder_stops()
{
    QFETCH(int, op);
    WindowFlow flow;
    const QByteArray image = make_image(IMAGE_SIZE, 7);
    flow.attach(QStringLiteral("5.6.0"), 1);
    flow.serve_release(image);
    MainWindow &w = flow.open();
    QVERIFY(flow.wait_ready());
    const emu::Bytes flash = flow.device->read(emu::FLASH_BASE, emu::FLASH_SIZE);
    // A file where the device's backup folder belongs.
    const QString folder = block1_backup::folder(DEVICE_SERIAL);
    QVERIFY(QDir().mkpath(block1_backup::root()));
    QFile blocker(folder);
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    i18n::set_language(QStringLiteral("de-DE"));
    LogCapture log;
    DialogHelper dialogs;
    start(op, w, dialogs);
    QTRY_COMPARE_WITH_TIMEOUT(dialogs.pending_answers(), 0, FLOW_WAIT_MS);
    const SeenDialog box = dialogs.seen().last();
    QCOMPARE(box.title, t("msg.popup_fail_title"));
    // All in the user's language; the folder and the system's reason, in English, are the
    // log's.
    QCOMPARE(box.text,
        t("msg.backup_failed", { { QStringLiteral("reason"), t("reason.backup_not_saved") } }));
    QVERIFY2(!box.text.contains(QStringLiteral(".vexatool")), qPrintable(box.text));
    const QString logged = log.messages(QStringLiteral("ui.main_window")).join(u'\n');
    QVERIFY2(logged.contains(durable::shown_path(folder)) || logged.contains(folder),
        qPrintable(logged));
    i18n::set_language(QStringLiteral("en-US"));

    // Nothing was written, and nothing waits to be retried.
    QCOMPARE(flow.device->erase_count(), 0);
    QVERIFY(flow.device->read(emu::FLASH_BASE, emu::FLASH_SIZE) == flash);
    QTRY_COMPARE_WITH_TIMEOUT(w.state(), MainWindow::State::update_avail, FLOW_WAIT_MS);
    QVERIFY(!w.in_progress());
    QCOMPARE(widget<QComboBox>(w, "bootModeCombo")->currentIndex(), 1);
    QCOMPARE(widget<QPushButton>(w, "upgradeBtn")->text(), t("btn.upgrade"));
    QCOMPARE(dialogs.unexpected(), 0);
}

QTEST_MAIN(TstWindowRepair)
#include "tst_window_repair.moc"
