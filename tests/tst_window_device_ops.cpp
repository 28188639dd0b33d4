// The user-data reset and the boot-mode writes from the window, end to end: the real window,
// its monitor and tasks on their threads, the device emulator, a local HTTPS cloud, a
// temporary HOME, and a helper answering the dialogs. The reset with its question and the blank
// blocks it leaves; a boot-mode change with its green hint (the real 2000 ms); a failed write;
// overlapping changes, which must leave the device with the mode the list shows.

#include "support/device_fixture.h"
#include "tst_window_fixture.h"
#include "ui/window_parts.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>

using namespace vexa;
using namespace vexa::test;
using i18n::t;

namespace {

QString serial_line()
{
    return t("label.sn_prefix") + DEVICE_SERIAL;
}

// The boot modes written, in order: the byte at Block 1 offset 130 of each write of Block 1.
QList<int> modes_written(const emu::Device &device)
{
    constexpr std::uint32_t CHUNK = 52;
    const std::uint32_t chunk_addr = FLASH_BLOCK1_ADDR + (B1_PC_ENUM_OFF / CHUNK) * CHUNK;
    QList<int> modes;
    for (const emu::Exchange &e : device.exchanges())
        if (e.code == CMD_WRITE_FLASH && e.addr == chunk_addr)
            modes << e.data.at(B1_PC_ENUM_OFF % CHUNK);
    return modes;
}

// The warning the window logs for a failed boot-mode write, without its prefix.
QString logged_boot_mode_reason(const LogCapture &log)
{
    const QString prefix = QStringLiteral("BootModeWorker failed: ");
    for (const QString &m : log.messages(QStringLiteral("ui.main_window"), QtWarningMsg))
        if (m.startsWith(prefix))
            return m.mid(prefix.size());
    return {};
}

} // namespace

class TstWindowDeviceOps : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { init_window_tests(); }

    void reset_with_confirmation();
    void reset_declined_or_without_device_data();
    void reset_declined_or_without_device();
    void boot_mode_change_writes_once();
    void access_denied_adapter_is_explained();
    void boot_mode_hint_keeps_serial_of_success();
    void boot_mode_change_ignored_data();
    void boot_mode_change_ignored();
    void boot_mode_failure_restores_list();
    void overlapping_boot_mode_changes_data();
    void overlapping_boot_mode_changes();
    void failure_drops_pending_boot_mode();
    void report_during_boot_mode_write_keeps_choice();
};

void TstWindowDeviceOps::reset_with_confirmation()
{
    WindowFlow flow;
    emu::Device &device = flow.attach(QStringLiteral("5.6.0"), 3);
    flow.server.set_answer(TEST_MANIFEST_PATH, CloudAnswer::json("{}", 500)); // no catalogue
    MainWindow &w = flow.open();
    QVERIFY(flow.wait_ready(State::waiting));
    QCOMPARE(part::boot_mode_combo(w)->currentIndex(), 3);
    QVERIFY(part::delete_btn(w)->isEnabled());

    int value_at_box = -1;
    QString label_at_box;
    DialogHelper dialogs;
    dialogs.answer(DialogHelper::click(QMessageBox::Yes));
    dialogs.answer(DialogHelper::click(QMessageBox::Ok).once([&] {
        value_at_box = part::prog_bar(w)->value();
        label_at_box = part::prog_label(w)->text();
        return true;
    }));
    part::delete_btn(w)->click();

    // Asked first, with No preselected; then at once in the reset state.
    QCOMPARE(dialogs.count(), 1);
    const SeenDialog question = dialogs.seen().first();
    QCOMPARE(question.icon, QMessageBox::Question);
    QCOMPARE(question.title, t("btn.delete_data"));
    QCOMPARE(question.text, t("dialog.confirm_delete"));
    QCOMPARE(question.default_button, QMessageBox::No);
    QCOMPARE(w.state(), State::deleting);
    QCOMPARE(part::prog_bar(w)->maximum(), 100);
    QCOMPARE(part::delete_btn(w)->text(), t("btn.deleting"));
    QVERIFY(!part::delete_btn(w)->isEnabled());
    QVERIFY(!part::upgrade_btn(w)->isEnabled());

    QTRY_COMPARE_WITH_TIMEOUT(dialogs.count(), 2, FLOW_WAIT_MS);
    const SeenDialog done = dialogs.seen().at(1);
    QCOMPARE(done.icon, QMessageBox::Information);
    QCOMPARE(done.title, t("msg.popup_ok_title"));
    QCOMPARE(done.text, t("flash_success.delete"));
    QCOMPARE(value_at_box, 100);
    QCOMPARE(label_at_box, QStringLiteral("100%  ") + t("label.deleting"));

    // The device: blank blocks, boot mode 0, the firmware description kept.
    QVERIFY(device.read(FLASH_BLOCK2_ADDR, BLANK_BLOCK_SIZE) == blank_block(true));
    QVERIFY(device.read(FLASH_BLOCK4_ADDR, BLANK_BLOCK_SIZE) == blank_block(false));
    QVERIFY(device.read(FLASH_BLOCK5_ADDR, BLANK_BLOCK_SIZE) == blank_block(false));
    QCOMPARE(pc_enum_on_device(device), 0);
    const emu::Bytes info = device.read(FLASH_BLOCK1_ADDR, 4);
    QCOMPARE(int(info[1]), 5);
    QCOMPARE(int(info[2]), 6);
    QCOMPARE(int(info[3]), 0);

    // After the box the monitor reports the device afresh, boot mode 0 included.
    QTRY_COMPARE_WITH_TIMEOUT(part::boot_mode_combo(w)->currentIndex(), 0, FLOW_WAIT_MS);
    QCOMPARE(w.state(), State::waiting);
    QVERIFY(!w.in_progress());
    QCOMPARE(dialogs.unexpected(), 0);
}

void TstWindowDeviceOps::reset_declined_or_without_device_data()
{
    QTest::addColumn<bool>("device");
    QTest::addColumn<QString>("answer"); // no, escape; empty: no question expected
    QTest::newRow("answered No") << true << "no";
    QTest::newRow("escaped") << true << "escape";
    QTest::newRow("no device") << false << "";
}

void TstWindowDeviceOps::reset_declined_or_without_device()
{
    QFETCH(bool, device);
    QFETCH(QString, answer);
    WindowFlow flow;
    if (device)
        flow.attach();
    flow.serve_manifest({ firmware_entry(QStringLiteral("5.7.0"), make_image(16)) });
    MainWindow &w = flow.open();
    QTRY_VERIFY_WITH_TIMEOUT(
        !w.scene().manifest_loading && w.scene().device_known() == device, FLOW_WAIT_MS);
    QCOMPARE(w.state(), device ? State::update_avail : State::waiting);

    DialogHelper dialogs;
    if (answer == QLatin1String("no"))
        dialogs.answer(DialogHelper::click(QMessageBox::No));
    else if (answer == QLatin1String("escape"))
        dialogs.answer(DialogHelper::escape());
    emit part::delete_btn(w)->clicked(); // disabled without a device: the handler holds too
    QTest::qWait(100);

    QCOMPARE(dialogs.count(), answer.isEmpty() ? 0 : 1);
    QCOMPARE(dialogs.unexpected(), 0);
    QVERIFY(!w.in_progress());
    QVERIFY(part::task<DeleteDataWorker>(w) == nullptr);
    QCOMPARE(w.state(), device ? State::update_avail : State::waiting);
    if (device)
        QCOMPARE(flow.device->erase_count(), 0);
}

void TstWindowDeviceOps::boot_mode_change_writes_once()
{
    WindowFlow flow;
    emu::Device &device = flow.attach(QStringLiteral("5.6.0"), 0);
    flow.serve_manifest({ firmware_entry(QStringLiteral("5.7.0"), make_image(16)) });
    MainWindow &w = flow.open(); // the real 2000 ms hint
    QVERIFY(flow.wait_ready());
    QVERIFY(part::boot_mode_combo(w)->isEnabled());

    DialogHelper dialogs;
    pick(part::boot_mode_combo(w), 3); // as the user's choice arrives

    // Recorded at once; nothing else changes, nothing is locked.
    QCOMPARE(w.scene().boot_mode, 3);
    QVERIFY(!w.in_progress());
    QCOMPARE(w.state(), State::update_avail);
    QVERIFY(part::upgrade_btn(w)->isEnabled());
    QVERIFY(part::delete_btn(w)->isEnabled());
    QVERIFY(part::boot_mode_combo(w)->isEnabled());
    QVERIFY(!part::prog_row(w)->isVisibleTo(&w));

    QTRY_COMPARE_WITH_TIMEOUT(part::hint_label(w)->text(), t("msg.boot_mode_saved"), FLOW_WAIT_MS);
    QCOMPARE(text_colour(part::hint_label(w)), QStringLiteral("#2E7D32"));
    QCOMPARE(pc_enum_on_device(device), 3);
    QCOMPARE(boot_mode_writes(device), 1);

    // Green for 2000 ms, then the grey serial line.
    QElapsedTimer green;
    green.start();
    QTest::qWait(1000);
    QCOMPARE(part::hint_label(w)->text(), t("msg.boot_mode_saved"));
    QTRY_COMPARE_WITH_TIMEOUT(part::hint_label(w)->text(), serial_line(), 3000);
    QVERIFY2(green.elapsed() >= 1500, qPrintable(QString::number(green.elapsed())));
    QCOMPARE(text_colour(part::hint_label(w)), QStringLiteral("#444444"));

    QCOMPARE(boot_mode_writes(device), 1);
    QCOMPARE(modes_written(device), QList<int> { 3 });
    QVERIFY(part::task<BootModeWorker>(w) == nullptr); // released once its thread had ended
    QCOMPARE(dialogs.count(), 0);
}

void TstWindowDeviceOps::boot_mode_hint_keeps_serial_of_success()
{
    WindowFlow flow;
    flow.attach(QStringLiteral("5.6.0"), 0);
    flow.serve_manifest({ firmware_entry(QStringLiteral("5.7.0"), make_image(16)) });
    MainWindowOptions options = fast_options();
    options.boot_mode_hint_time = 300ms;
    MainWindow &w = flow.open(options);
    QVERIFY(flow.wait_ready());

    pick(part::boot_mode_combo(w), 1);
    QTRY_COMPARE_WITH_TIMEOUT(part::hint_label(w)->text(), t("msg.boot_mode_saved"), FLOW_WAIT_MS);
    // The window changes meanwhile; the hint still returns to the line of the success.
    part::restage(w, [](auto &s) {
        s.device_serial = QStringLiteral("FFFF");
        s.flash_failed = true;
    });
    part::derive(w);
    QCOMPARE(part::hint_label(w)->text(), t("label.flash_failed"));
    QTRY_COMPARE_WITH_TIMEOUT(part::hint_label(w)->text(), serial_line(), FLOW_WAIT_MS);
    QCOMPARE(text_colour(part::hint_label(w)), QStringLiteral("#444444"));
}

void TstWindowDeviceOps::boot_mode_change_ignored_data()
{
    QTest::addColumn<QString>("situation");
    QTest::newRow("same mode") << "same";
    QTest::newRow("upgrade or reset running") << "busy";
    QTest::newRow("no device") << "no device";
}

void TstWindowDeviceOps::boot_mode_change_ignored()
{
    QFETCH(QString, situation);
    WindowFlow flow;
    emu::Device &device = flow.attach(QStringLiteral("5.6.0"), 2);
    flow.serve_manifest({ firmware_entry(QStringLiteral("5.7.0"), make_image(16)) });
    MainWindow &w = flow.open();
    QVERIFY(flow.wait_ready());

    int index = 4;
    if (situation == QLatin1String("same"))
        index = 2;
    else if (situation == QLatin1String("busy"))
        part::restage(w, [](auto &s) { s.in_progress = true; });
    else
        part::restage(w, [](auto &s) { s.device_version.clear(); });
    pick(part::boot_mode_combo(w), index); // a disabled list still says what it was given
    QTest::qWait(100);

    QVERIFY(part::task<BootModeWorker>(w) == nullptr);
    QCOMPARE(w.scene().boot_mode, 2);
    QCOMPARE(boot_mode_writes(device), 0);
    part::restage(w, [](auto &s) { s.in_progress = false; });
}

void TstWindowDeviceOps::boot_mode_failure_restores_list()
{
    WindowFlow flow;
    LogCapture log;
    emu::Device &device = flow.attach(QStringLiteral("5.6.0"), 0);
    flow.serve_manifest({ firmware_entry(QStringLiteral("5.7.0"), make_image(16)) });
    MainWindow &w = flow.open();
    QVERIFY(flow.wait_ready());
    device.inject({ emu::FaultKind::WriteError, CMD_ERASE_FLASH, 0 }); // the erase never arrives

    DialogHelper dialogs;
    dialogs.answer(DialogHelper::click(QMessageBox::Ok));
    pick(part::boot_mode_combo(w), 2);
    QCOMPARE(w.scene().boot_mode, 2);

    QTRY_COMPARE_WITH_TIMEOUT(dialogs.count(), 1, FLOW_WAIT_MS);
    // The log keeps the device layer's own text; the box says what it means for the user.
    QVERIFY(logged_boot_mode_reason(log).startsWith(QStringLiteral("HID write 失败")));
    const SeenDialog box = dialogs.seen().first();
    QCOMPARE(box.icon, QMessageBox::Warning);
    QCOMPARE(box.title, t("msg.popup_fail_title"));
    QCOMPARE(box.text,
        t(QStringLiteral("msg.boot_mode_fail"),
            { { QStringLiteral("reason"), t("reason.connection_lost") } }));

    // The list and the field are back; no second write is started (the fault is spent, so
    // another write would reach the device).
    QCOMPARE(part::boot_mode_combo(w)->currentIndex(), 0);
    QCOMPARE(w.scene().boot_mode, 0);
    QTest::qWait(200);
    QCOMPARE(boot_mode_writes(device), 0);
    QCOMPARE(pc_enum_on_device(device), 0);
    QCOMPARE(w.state(), State::update_avail); // the window's state is untouched
    QCOMPARE(dialogs.count(), 1);
}

void TstWindowDeviceOps::overlapping_boot_mode_changes_data()
{
    QTest::addColumn<QList<int>>("choices"); // made one after the other while the first writes
    QTest::addColumn<QList<int>>("written"); // the writes that reach the device, in order

    QTest::newRow("one change") << QList<int> { 4 } << QList<int> { 4 };
    QTest::newRow("last of three wins") << QList<int> { 1, 2, 3 } << QList<int> { 1, 3 };
    QTest::newRow("back to the mode being written") << QList<int> { 1, 2, 1 } << QList<int> { 1 };
    QTest::newRow("back to the start") << QList<int> { 1, 0 } << QList<int> { 1, 0 };
}

void TstWindowDeviceOps::overlapping_boot_mode_changes()
{
    QFETCH(QList<int>, choices);
    QFETCH(QList<int>, written);
    WindowFlow flow;
    emu::Device &device = flow.attach(QStringLiteral("5.6.0"), 0);
    flow.serve_manifest({ firmware_entry(QStringLiteral("5.7.0"), make_image(16)) });
    MainWindow &w = flow.open();
    QVERIFY(flow.wait_ready());
    emu::set_latency(200us); // each write takes a noticeable moment

    DialogHelper dialogs;
    for (int mode : choices)
        pick(part::boot_mode_combo(w), mode);
    const int last = choices.last();
    QCOMPARE(part::boot_mode_combo(w)->currentIndex(), last);

    // The window starts each write as a task as soon as the one before has succeeded.
    QTRY_VERIFY_WITH_TIMEOUT(part::task<BootModeWorker>(w) == nullptr, FLOW_WAIT_MS);
    QCOMPARE(modes_written(device), written);
    QCOMPARE(pc_enum_on_device(device), last);
    QCOMPARE(part::boot_mode_combo(w)->currentIndex(), last);
    QCOMPARE(w.scene().boot_mode, last);
    QCOMPARE(dialogs.count(), 0);
}

void TstWindowDeviceOps::failure_drops_pending_boot_mode()
{
    WindowFlow flow;
    emu::Device &device = flow.attach(QStringLiteral("5.6.0"), 0);
    flow.serve_manifest({ firmware_entry(QStringLiteral("5.7.0"), make_image(16)) });
    MainWindow &w = flow.open();
    QVERIFY(flow.wait_ready());
    device.inject({ emu::FaultKind::WriteError, CMD_ERASE_FLASH, 0 });

    DialogHelper dialogs;
    dialogs.answer(DialogHelper::click(QMessageBox::Ok));
    pick(part::boot_mode_combo(w), 1); // fails
    pick(part::boot_mode_combo(w), 2); // waits for it, then is dropped with it

    QTRY_COMPARE_WITH_TIMEOUT(dialogs.count(), 1, FLOW_WAIT_MS);
    QTRY_VERIFY(part::task<BootModeWorker>(w) == nullptr);
    QTest::qWait(200);
    QCOMPARE(boot_mode_writes(device), 0);
    QCOMPARE(pc_enum_on_device(device), 0);
    QCOMPARE(part::boot_mode_combo(w)->currentIndex(), 0); // what the device holds
    QCOMPARE(w.scene().boot_mode, 0);
    QCOMPARE(dialogs.count(), 1);
}

void TstWindowDeviceOps::report_during_boot_mode_write_keeps_choice()
{
    WindowFlow flow;
    emu::Device &device = flow.attach(QStringLiteral("5.6.0"), 0);
    flow.serve_manifest({ firmware_entry(QStringLiteral("5.7.0"), make_image(16)) });
    MainWindow &w = flow.open();
    QVERIFY(flow.wait_ready());
    emu::set_latency(200us);

    pick(part::boot_mode_combo(w), 5);
    // A device report read before the write landed says 0; the list keeps the user's choice,
    // which is what the device holds once the write has ended.
    emit part::task<USBMonitor>(w)->device_connected(QStringLiteral("5.6.0"), DEVICE_SERIAL, 0);
    QCOMPARE(part::boot_mode_combo(w)->currentIndex(), 5);
    QCOMPARE(w.scene().boot_mode, 5);

    QTRY_VERIFY_WITH_TIMEOUT(part::task<BootModeWorker>(w) == nullptr, FLOW_WAIT_MS);
    QCOMPARE(pc_enum_on_device(device), 5);
    QCOMPARE(part::boot_mode_combo(w)->currentIndex(), 5);

    // Once no write is outstanding, reports are taken as they come.
    emit part::task<USBMonitor>(w)->device_connected(QStringLiteral("5.6.0"), DEVICE_SERIAL, 1);
    QCOMPARE(part::boot_mode_combo(w)->currentIndex(), 1);
}

void TstWindowDeviceOps::access_denied_adapter_is_explained()
{
    WindowFlow flow;
    flow.serve_manifest({ firmware_entry(QStringLiteral("5.7.0"), make_image(64)) });
    MainWindow &w = flow.open();
    QTRY_VERIFY_WITH_TIMEOUT(!w.scene().manifest_loading, FLOW_WAIT_MS);

    const QString path = QStringLiteral("/dev/hidraw3");
    emit part::task<USBMonitor>(w)->device_access_denied(path);

    QCOMPARE(w.state(), MainWindow::State::access_denied);
    QString hint = t("hint.access_denied");
    hint.replace(QStringLiteral("{path}"), path);
    QVERIFY(!hint.contains(QLatin1Char('{')));
    QCOMPARE(part::hint_label(w)->text(), hint);
    QVERIFY(!part::upgrade_btn(w)->isEnabled());
    QVERIFY(!part::delete_btn(w)->isEnabled());
    QVERIFY(!part::boot_mode_combo(w)->isEnabled());
    QCOMPARE(part::ver_current(w)->text(), t("label.no_device"));

    // Once the adapter can be opened, it is shown as any other.
    emit part::task<USBMonitor>(w)->device_connected(QStringLiteral("5.6.0"), DEVICE_SERIAL, 0);
    QCOMPARE(w.state(), MainWindow::State::update_avail);
    QCOMPARE(part::hint_label(w)->text(), serial_line());
    QVERIFY(part::upgrade_btn(w)->isEnabled());
}

QTEST_MAIN(TstWindowDeviceOps)
#include "tst_window_device_ops.moc"
