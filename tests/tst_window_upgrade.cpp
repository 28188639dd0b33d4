// The firmware upgrade from the window, end to end: the real window, its monitor and upgrade
// task on their threads, the device emulator, a local HTTPS cloud, a temporary HOME, and a
// helper answering the dialogs. A full upgrade to the success box with the flash checked byte
// for byte, the major-version question, an image that cannot be obtained, a device error with
// the retry, failure reasons in the user's language (upgrade and reset), a language change and a
// removal report during the upgrade; and the progress and phase handlers row by row.

#include "tst_window_fixture.h"
#include "ui/window_parts.h"

#include <QSignalSpy>
#include <QtTest>

#include <cmath>
#include <limits>
#include <memory>

using namespace vexa;
using namespace vexa::test;
using i18n::t;
using LastOp = MainWindow::LastOp;
using Phase = progress::Phase;
Q_DECLARE_METATYPE(vexa::progress::Phase)

namespace {

// How many device reports of the monitor the window has taken in. The monitor reports from its
// own thread; counting them there (a QSignalSpy) can run ahead of the window, whose slot runs
// later in its thread. This count is kept in the window's thread behind the window's own,
// earlier connection, so a report is counted only once the window has acted on it.
std::shared_ptr<int> reports_taken_in(MainWindow &w)
{
    auto count = std::make_shared<int>(0);
    // A device whose write was cut short is reported as needing repair.
    QObject::connect(
        part::task<USBMonitor>(w), &USBMonitor::device_connected, &w, [count] { ++*count; },
        Qt::QueuedConnection);
    QObject::connect(
        part::task<USBMonitor>(w), &USBMonitor::device_needs_repair, &w, [count] { ++*count; },
        Qt::QueuedConnection);
    return count;
}

constexpr int IMAGE_SIZE = 3000;
QString upgrade_failed_text(const char *reason_key)
{
    return t(QStringLiteral("msg.upgrade_fail"), { { QStringLiteral("reason"), t(reason_key) } });
}

QString success_text(const QString &from, const QString &to)
{
    return t("flash_success.upgrade") + QStringLiteral("\n\n") + from + QStringLiteral("  →  ")
        + to;
}

// The firmware area and Block 1 as an upgrade to `version` with `image` leaves them.
void verify_flashed(
    const emu::Device &device, const QByteArray &image, int major, int minor, int patch)
{
    emu::Bytes payload = to_bytes(image);
    payload.push_back(0x55);
    payload.push_back(0xAA);
    QVERIFY(device.read(FLASH_BLOCK6_ADDR, payload.size()) == payload);
    const emu::Bytes info = device.read(FLASH_BLOCK1_ADDR, 12);
    QCOMPARE(int(info[1]), major);
    QCOMPARE(int(info[2]), minor);
    QCOMPARE(int(info[3]), patch);
    const quint32 size = quint32(info[8]) | quint32(info[9]) << 8 | quint32(info[10]) << 16
        | quint32(info[11]) << 24;
    QCOMPARE(size, quint32(image.size()));
}

} // namespace

class TstWindowUpgrade : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { init_window_tests(); }

    void full_upgrade();
    void major_version_question_data();
    void major_version_question();
    void image_not_obtained_data();
    void image_not_obtained();
    void device_error_then_retry();
    void failure_reason_in_users_language_data();
    void failure_reason_in_users_language();
    void language_change_during_upgrade();
    void removal_report_ignored_during_upgrade();
    void click_without_entry_or_device_data();
    void click_without_entry_or_device();
    void progress_report_data();
    void progress_report();
    void phase_report_data();
    void phase_report();
};

void TstWindowUpgrade::full_upgrade()
{
    WindowFlow flow;
    const QByteArray image = make_image(IMAGE_SIZE);
    emu::Device &device = flow.attach(QStringLiteral("5.6.0"));
    flow.serve_manifest({ firmware_entry(QStringLiteral("v5.7.0"), image) });
    flow.serve_image(image);
    MainWindow &w = flow.open();
    QVERIFY(flow.wait_ready());
    QSignalSpy bar(part::prog_bar(w), &QProgressBar::valueChanged);

    // Same major version: no question; the only dialog is the result.
    bool busy_at_box = true;
    int value_at_box = -1;
    QString label_at_box;
    DialogHelper dialogs;
    dialogs.answer(DialogHelper::click(QMessageBox::Ok).once([&] {
        busy_at_box = w.in_progress();
        value_at_box = part::prog_bar(w)->value();
        label_at_box = part::prog_label(w)->text();
        return true;
    }));
    // Started from the keyboard: the button it was on is disabled at once, and the keyboard
    // goes to the progress bar, never on to the language list, where an arrow would switch
    // the window's language in the middle of the write.
    part::upgrade_btn(w)->setFocus(Qt::TabFocusReason);
    QTest::keyClick(part::upgrade_btn(w), Qt::Key_Space);

    // At once: downloading, indeterminate bar, everything else locked.
    QVERIFY(w.in_progress());
    QCOMPARE(w.focusWidget(), part::prog_bar(w));
    QCOMPARE(w.state(), State::downloading);
    QCOMPARE(part::prog_bar(w)->maximum(), 0);
    QCOMPARE(part::prog_label(w)->text(), t("label.downloading"));
    QVERIFY(part::prog_row(w)->isVisibleTo(&w));
    QVERIFY(!part::ver_row(w)->isVisibleTo(&w));
    QCOMPARE(part::upgrade_btn(w)->text(), t("btn.upgrading"));
    QVERIFY(!part::upgrade_btn(w)->isEnabled());
    QVERIFY(!part::delete_btn(w)->isEnabled());
    QVERIFY(!part::boot_mode_combo(w)->isEnabled());
    QVERIFY(part::spinner_timer(w)->isActive());

    QTRY_COMPARE_WITH_TIMEOUT(dialogs.count(), 1, FLOW_WAIT_MS);
    const SeenDialog box = dialogs.seen().first();
    QCOMPARE(box.icon, QMessageBox::Information);
    QCOMPARE(box.title, t("msg.popup_ok_title"));
    QCOMPARE(box.text, success_text(QStringLiteral("v5.6.0"), QStringLiteral("v5.7.0")));
    QVERIFY(!busy_at_box); // the operation counts as ended while its box is open
    QCOMPARE(value_at_box, 100);
    QCOMPARE(label_at_box, QStringLiteral("100%  ") + t("label.verifying"));

    // The bar went from 40 % to 100 % and never back.
    QVector<int> values;
    for (const auto &args : bar)
        values << args.at(0).toInt();
    const auto from = std::find(values.begin(), values.end(), 40);
    QVERIFY2(from != values.end(), "the bar never showed 40 %");
    QVERIFY(std::is_sorted(from, values.end()));
    QCOMPARE(values.last(), 100);

    // After the box: the derived state, then the monitor's report of the new version.
    QTRY_COMPARE_WITH_TIMEOUT(w.state(), State::update_avail, FLOW_WAIT_MS);
    QVERIFY(!w.in_progress());
    QCOMPARE(w.focusWidget(), part::ver_target(w)); // back on the content as the bar goes
    QTRY_COMPARE_WITH_TIMEOUT(w.device_version(), QStringLiteral("5.7.0"), FLOW_WAIT_MS);
    QCOMPARE(part::ver_current(w)->text(), QStringLiteral("v5.7.0"));
    QVERIFY(!part::spinner_timer(w)->isActive());
    QTRY_VERIFY(part::task<FlashWorker>(w) == nullptr); // released once its thread had ended

    verify_flashed(device, image, 5, 7, 0);
    QCOMPARE(flow.server.count(TEST_DOWNLOAD_PATH), 1);
    QCOMPARE(flow.server.requests(TEST_DOWNLOAD_PATH).first().key,
        QStringLiteral("firmware/Vexa_v5.7.0.bin"));
    QCOMPARE(flow.server.count(OBJECT_PATH), 1);
    QVERIFY(QFile::exists(
        QDir::homePath() + QStringLiteral("/.vexatool/cache/firmware/Vexa_v5.7.0.ebf")));
    QCOMPARE(dialogs.unexpected(), 0);
}

void TstWindowUpgrade::major_version_question_data()
{
    QTest::addColumn<QString>("answer"); // yes, no, escape
    QTest::newRow("no") << "no";
    QTest::newRow("escape") << "escape";
    QTest::newRow("yes") << "yes";
}

void TstWindowUpgrade::major_version_question()
{
    QFETCH(QString, answer);
    WindowFlow flow;
    const QByteArray image = make_image(IMAGE_SIZE, 11);
    emu::Device &device = flow.attach(QStringLiteral("5.6.0"));
    flow.serve_manifest({ firmware_entry(QStringLiteral("6.0.0"), image) });
    flow.serve_image(image);
    MainWindow &w = flow.open();
    QVERIFY(flow.wait_ready());

    DialogHelper dialogs;
    if (answer == QLatin1String("yes"))
        dialogs.answer(DialogHelper::click(QMessageBox::Yes));
    else if (answer == QLatin1String("no"))
        dialogs.answer(DialogHelper::click(QMessageBox::No));
    else
        dialogs.answer(DialogHelper::escape());
    dialogs.answer(DialogHelper::click(QMessageBox::Ok)); // the result box, if any
    part::upgrade_btn(w)->click();

    QVERIFY(dialogs.count() >= 1);
    const SeenDialog question = dialogs.seen().first();
    QCOMPARE(question.icon, QMessageBox::Question);
    QCOMPARE(question.title, t("dialog.confirm_upgrade"));
    QCOMPARE(question.text, t("dialog.version_incompatible"));
    QCOMPARE(question.buttons, QMessageBox::Yes | QMessageBox::No);
    QCOMPARE(question.default_button, QMessageBox::No);

    if (answer != QLatin1String("yes")) {
        // Nothing changed: no task, no download, the monitor still running.
        QCOMPARE(w.state(), State::update_avail);
        QVERIFY(!w.in_progress());
        QVERIFY(part::task<FlashWorker>(w) == nullptr);
        QCOMPARE(flow.server.count(TEST_DOWNLOAD_PATH), 0);
        emu::detach(flow.device);
        QTRY_VERIFY_WITH_TIMEOUT(!w.scene().device_known(), FLOW_WAIT_MS);
        QCOMPARE(dialogs.count(), 1);
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(dialogs.count(), 2, FLOW_WAIT_MS);
    QCOMPARE(dialogs.seen().at(1).text,
        success_text(QStringLiteral("v5.6.0"), QStringLiteral("v6.0.0")));
    verify_flashed(device, image, 6, 0, 0);
    QTRY_COMPARE_WITH_TIMEOUT(w.device_version(), QStringLiteral("6.0.0"), FLOW_WAIT_MS);
}

void TstWindowUpgrade::image_not_obtained_data()
{
    QTest::addColumn<bool>("md5_mismatch"); // false: the download endpoint refuses
    QTest::addColumn<bool>("mirror"); // the image comes from a mirror folder instead
    QTest::newRow("download refused") << false << false;
    QTest::newRow("md5 mismatch") << true << false;
    QTest::newRow("altered in the mirror") << true << true;
}

void TstWindowUpgrade::image_not_obtained()
{
    QFETCH(bool, md5_mismatch);
    QFETCH(bool, mirror);
    WindowFlow flow;
    const QByteArray image = make_image(IMAGE_SIZE);
    emu::Device &device = flow.attach();
    const JsonEntry entry = firmware_entry(QStringLiteral("5.7.0"), image);
    flow.serve_manifest({ entry });
    QByteArray other = image;
    other[100] = char(other[100] ^ 0x01);
    const QString folder = QDir::homePath() + QStringLiteral("/mirror");
    if (mirror) {
        // The mirror vouches for its altered copy; the catalogue's MD5 does not.
        QVERIFY(write_mirror(folder, { entry }, { other }));
        Settings s = Settings::get();
        s.mirror_url = folder;
        Settings::set(s);
    } else if (md5_mismatch) {
        flow.serve_image(other);
    } else {
        flow.server.set_answer(TEST_DOWNLOAD_PATH, CloudAnswer::json("{}", 404));
    }
    MainWindow &w = flow.open();
    QVERIFY(flow.wait_ready());
    const std::shared_ptr<int> reports = reports_taken_in(w);

    // The box is answered once the resumed monitor has reported the device again, so that
    // the failure is shown on top of that report.
    DialogHelper dialogs;
    dialogs.answer(DialogHelper::click(QMessageBox::Ok).once([&] { return *reports >= 1; }));
    part::upgrade_btn(w)->click();

    QTRY_COMPARE_WITH_TIMEOUT(dialogs.count(), 1, FLOW_WAIT_MS);
    const SeenDialog box = dialogs.seen().first();
    QCOMPARE(box.icon, QMessageBox::Critical);
    QCOMPARE(box.title, t("msg.popup_fail_title"));
    // A mirror's image is the mirror's: the box names it.
    QCOMPARE(box.text,
        mirror ? t(QStringLiteral("msg.upgrade_fail"),
            { { QStringLiteral("reason"),
                t(QStringLiteral("reason.mirror_image"),
                    { { QStringLiteral("mirror"), folder } }) } })
               : upgrade_failed_text("reason.image_unavailable"));
    QTRY_VERIFY(dialogs.pending_answers() == 0 && !QApplication::activeModalWidget());

    // The failure stays on screen although the report that came in meanwhile cleared the flag;
    // the next derivation ends it.
    QCOMPARE(w.state(), State::flash_failed);
    QVERIFY(!w.scene().flash_failed);
    QCOMPARE(part::overlay(w)->text(), QStringLiteral("⚠"));
    QCOMPARE(part::upgrade_btn(w)->text(), t("btn.retry_upgrade"));
    QVERIFY(part::upgrade_btn(w)->isEnabled());
    QCOMPARE(part::upgrade_btn(w)->property("retry").toString(), QStringLiteral("true"));
    QCOMPARE(part::hint_label(w)->text(), t("label.flash_failed"));
    // The device was never touched.
    QCOMPARE(device.erase_count(), 0);
    const auto log = device.exchanges();
    QVERIFY(std::none_of(
        log.begin(), log.end(), [](const emu::Exchange &e) { return e.code == CMD_WRITE_FLASH; }));
}

void TstWindowUpgrade::device_error_then_retry()
{
    WindowFlow flow;
    const QByteArray image = make_image(IMAGE_SIZE, 3);
    emu::Device &device = flow.attach();
    flow.serve_release(image);
    MainWindow &w = flow.open();
    QVERIFY(flow.wait_ready());
    const std::shared_ptr<int> reports = reports_taken_in(w);

    // The 11th write of the image gets no answer.
    device.inject({ emu::FaultKind::NoReply, CMD_WRITE_FLASH, 10 });
    DialogHelper dialogs;
    dialogs.answer(DialogHelper::click(QMessageBox::Ok).once([&] { return *reports >= 1; }));
    part::upgrade_btn(w)->click();

    QTRY_COMPARE_WITH_TIMEOUT(dialogs.count(), 1, FLOW_WAIT_MS);
    QCOMPARE(dialogs.seen().first().icon, QMessageBox::Critical);
    QCOMPARE(dialogs.seen().first().text, upgrade_failed_text("reason.no_answer"));
    QTRY_VERIFY(!QApplication::activeModalWidget());
    QCOMPARE(dialogs.count(), 1); // a failed run never reaches the success box
    QCOMPARE(w.state(), State::flash_failed);
    QCOMPARE(part::upgrade_btn(w)->text(), t("btn.retry_upgrade"));
    QVERIFY(part::upgrade_btn(w)->isEnabled());
    // Block 1 still names 5.6.0, but the image was cut off half written: the history says so,
    // and the device's version is not to be trusted until the retry has repaired it.
    QVERIFY(w.device_version().isEmpty());
    QVERIFY(w.scene().device_needs_repair);

    // The retry button starts the upgrade again; the image now comes from the cache.
    device.clear_faults();
    dialogs.answer(DialogHelper::click(QMessageBox::Ok));
    part::upgrade_btn(w)->click();
    QCOMPARE(w.state(), State::downloading);
    QVERIFY(!w.scene().flash_failed);
    QTRY_COMPARE_WITH_TIMEOUT(dialogs.count(), 2, FLOW_WAIT_MS);
    QCOMPARE(dialogs.seen().at(1).icon, QMessageBox::Information);
    verify_flashed(device, image, 5, 7, 0);
    QTRY_COMPARE_WITH_TIMEOUT(w.state(), State::update_avail, FLOW_WAIT_MS);
    QCOMPARE(flow.server.count(OBJECT_PATH), 1);
    QCOMPARE(dialogs.unexpected(), 0);
}

void TstWindowUpgrade::failure_reason_in_users_language_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<bool>("reset"); // else an upgrade
    QTest::addColumn<int>("fault"); // emu::FaultKind on the command below; -1: image refused
    QTest::addColumn<uint>("code");
    QTest::addColumn<QString>("shown"); // the reason in the box
    QTest::addColumn<QString>("logged"); // how the log's record of the failure begins

    QTest::newRow("German, no answer")
        << "de-DE" << false << int(emu::FaultKind::NoReply) << uint(CMD_WRITE_FLASH)
        << "Das Gerät hat nicht rechtzeitig geantwortet."
        << "upgrade failed: HID read 超时";
    QTest::newRow("Japanese, image refused")
        << "ja-JP" << false << -1 << 0u
        << "ファームウェアをダウンロードできなかったか、チェックサムが一致しませんでした。"
        << "upgrade failed: 固件下载失败或 MD5 不匹配";
    QTest::newRow("Russian, echo differs")
        << "ru-RU" << true << int(emu::FaultKind::BadEcho) << uint(CMD_WRITE_FLASH)
        << "Данные, прочитанные с устройства, не совпадают с записанными."
        << "user-data reset failed: WRITE_FLASH 数据校验失败 @0x";
    QTest::newRow("Spanish, erase answered wrongly")
        << "es-MX" << true << int(emu::FaultKind::WrongCode) << uint(CMD_ERASE_FLASH)
        << "El dispositivo devolvió una respuesta inesperada."
        << "user-data reset failed: ERASE_FLASH 响应码异常";
}

void TstWindowUpgrade::failure_reason_in_users_language()
{
    QFETCH(QString, language);
    QFETCH(bool, reset);
    QFETCH(int, fault);
    QFETCH(uint, code);
    QFETCH(QString, shown);
    QFETCH(QString, logged);
    WindowFlow flow;
    LogCapture log;
    i18n::set_language(language);
    const QByteArray image = make_image(IMAGE_SIZE);
    emu::Device &device = flow.attach();
    flow.serve_manifest({ firmware_entry(QStringLiteral("5.7.0"), image) });
    if (fault < 0)
        flow.server.set_answer(TEST_DOWNLOAD_PATH, CloudAnswer::json("{}", 404));
    else
        flow.serve_image(image);
    MainWindow &w = flow.open();
    QVERIFY(flow.wait_ready());
    if (fault >= 0)
        device.inject({ emu::FaultKind(fault), code, 0, 0x58 });

    DialogHelper dialogs;
    if (reset)
        dialogs.answer(DialogHelper::click(QMessageBox::Yes));
    dialogs.answer(DialogHelper::click(QMessageBox::Ok));
    (reset ? part::delete_btn(w) : part::upgrade_btn(w))->click();

    QTRY_COMPARE_WITH_TIMEOUT(dialogs.count(), reset ? 2 : 1, FLOW_WAIT_MS);
    const SeenDialog box = dialogs.seen().back();
    QCOMPARE(box.icon, QMessageBox::Critical);
    QCOMPARE(box.title, t("msg.popup_fail_title"));
    QCOMPARE(box.text,
        t(reset ? "msg.delete_fail" : "msg.upgrade_fail", { { QStringLiteral("reason"), shown } }));
    const QStringList warnings = log.messages(QStringLiteral("ui.main_window"), QtWarningMsg);
    QVERIFY2(std::any_of(warnings.begin(), warnings.end(),
                 [&](const QString &m) { return m.startsWith(logged); }),
        qPrintable(warnings.join('\n')));
    QTRY_VERIFY(!QApplication::activeModalWidget());
}

void TstWindowUpgrade::language_change_during_upgrade()
{
    WindowFlow flow;
    const QByteArray image = make_image(IMAGE_SIZE);
    emu::Device &device = flow.attach();
    flow.serve_release(image);
    MainWindow &w = flow.open();
    QVERIFY(flow.wait_ready());
    emu::set_latency(400us); // the device work takes about half a second

    DialogHelper dialogs;
    dialogs.answer(DialogHelper::click(QMessageBox::Ok));
    part::upgrade_btn(w)->click();
    QTRY_COMPARE_WITH_TIMEOUT(w.state(), State::flashing, FLOW_WAIT_MS);
    const int frame_before = w.scene().spinner_frame;

    pick(part::lang_combo(w), i18n::lang_index(QStringLiteral("fr-FR")));

    // The busy state in French, the progress label included; the spinner goes on.
    QCOMPARE(w.state(), State::flashing);
    QCOMPARE(part::upgrade_btn(w)->text(), t("btn.upgrading"));
    QVERIFY(part::upgrade_btn(w)->text() != QStringLiteral("Upgrading…"));
    const QString label = part::prog_label(w)->text();
    QVERIFY2(label.endsWith(t("label.flashing")) || label.endsWith(t("label.verifying")),
        qPrintable(label));
    QVERIFY(part::spinner_timer(w)->isActive());
    QCOMPARE(w.scene().spinner_frame, frame_before); // not restarted

    // The result box opens in the language of that moment.
    QTRY_COMPARE_WITH_TIMEOUT(dialogs.count(), 1, FLOW_WAIT_MS);
    QCOMPARE(dialogs.seen().first().title, t("msg.popup_ok_title"));
    QCOMPARE(dialogs.seen().first().text,
        success_text(QStringLiteral("v5.6.0"), QStringLiteral("v5.7.0")));
    QVERIFY(!dialogs.seen().first().text.startsWith(QStringLiteral("The firmware")));
    verify_flashed(device, image, 5, 7, 0);
}

void TstWindowUpgrade::removal_report_ignored_during_upgrade()
{
    WindowFlow flow;
    const QByteArray image = make_image(IMAGE_SIZE);
    emu::Device &device = flow.attach();
    flow.serve_release(image);
    MainWindow &w = flow.open();
    QVERIFY(flow.wait_ready());
    emu::set_latency(400us);

    DialogHelper dialogs;
    dialogs.answer(DialogHelper::click(QMessageBox::Ok));
    part::upgrade_btn(w)->click();
    QTRY_COMPARE_WITH_TIMEOUT(w.state(), State::flashing, FLOW_WAIT_MS);

    // A removal report that was under way when the monitor was paused changes nothing.
    emit part::task<USBMonitor>(w)->device_disconnected();
    QCOMPARE(w.device_version(), QStringLiteral("5.6.0"));
    QCOMPARE(w.device_serial(), DEVICE_SERIAL);
    QCOMPARE(w.state(), State::flashing);
    QVERIFY(part::prog_row(w)->isVisibleTo(&w));

    QTRY_COMPARE_WITH_TIMEOUT(dialogs.count(), 1, FLOW_WAIT_MS);
    QCOMPARE(dialogs.seen().first().icon, QMessageBox::Information);
    verify_flashed(device, image, 5, 7, 0);
}

void TstWindowUpgrade::click_without_entry_or_device_data()
{
    QTest::addColumn<bool>("device");
    QTest::addColumn<bool>("entry");
    QTest::newRow("no device") << false << true;
    QTest::newRow("placeholder item") << true << false;
}

void TstWindowUpgrade::click_without_entry_or_device()
{
    QFETCH(bool, device);
    QFETCH(bool, entry);
    WindowFlow flow;
    if (device)
        flow.attach();
    JsonEntries entries;
    if (entry)
        entries.push_back(firmware_entry(QStringLiteral("6.0.0"), make_image(16)));
    flow.serve_manifest(entries);
    MainWindow &w = flow.open();
    QTRY_VERIFY_WITH_TIMEOUT(
        !w.scene().manifest_loading && w.scene().device_known() == device, FLOW_WAIT_MS);
    const State before = w.state();

    DialogHelper dialogs;
    emit part::upgrade_btn(w)->clicked(); // the button is disabled; the handler must hold too
    QTest::qWait(100);
    QCOMPARE(dialogs.count(), 0);
    QVERIFY(!w.in_progress());
    QVERIFY(part::task<FlashWorker>(w) == nullptr);
    QCOMPARE(w.state(), before);
}

void TstWindowUpgrade::progress_report_data()
{
    QTest::addColumn<bool>("indeterminate");
    QTest::addColumn<Phase>("phase"); // the phase the task last reported
    QTest::addColumn<double>("p");
    QTest::addColumn<int>("value"); // -1: unchanged
    QTest::addColumn<QString>("key"); // empty: the label is unchanged

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Phase flash = Phase::flash;
    const Phase verify = Phase::verify;
    const Phase reset = Phase::reset_data;
    QTest::newRow("0.418 writing") << false << flash << 0.418 << 41 << "label.flashing";
    QTest::newRow("0.88 writing") << false << flash << 0.88 << 88 << "label.flashing";
    QTest::newRow("0.94 verifying") << false << verify << 0.94 << 94 << "label.verifying";
    QTest::newRow("1.0 verifying") << false << verify << 1.0 << 100 << "label.verifying";
    QTest::newRow("reset 0.618") << false << reset << 0.618 << 61 << "label.deleting";
    QTest::newRow("reset 1.0") << false << reset << 1.0 << 100 << "label.deleting";
    QTest::newRow("above 1 is 100") << false << verify << 1.7 << 100 << "label.verifying";
    QTest::newRow("below 0 is 0") << false << flash << -0.2 << 0 << "label.flashing";
    QTest::newRow("indeterminate bar") << true << flash << 0.5 << -1 << "";
    QTest::newRow("not a number") << false << flash << nan << -1 << "";
}

void TstWindowUpgrade::progress_report()
{
    QFETCH(bool, indeterminate);
    QFETCH(Phase, phase);
    QFETCH(double, p);
    QFETCH(int, value);
    QFETCH(QString, key);
    WindowFlow flow;
    FlashWorker *task = flow.hold_upgrade();
    QVERIFY(task);
    MainWindow &w = *flow.window;
    QVERIFY(part::prog_bar(w)->maximum() == 0); // obtaining the image: no percentage yet
    if (!indeterminate) {
        // The bar counts from the device's first write on; the phase reported last names it.
        emit task->phase_changed(Phase::flash);
        if (phase != Phase::flash)
            emit task->phase_changed(phase);
    }
    part::prog_label(w)->setText(QStringLiteral("before"));
    const int before = part::prog_bar(w)->value();

    emit task->progress(p);

    QCOMPARE(part::prog_bar(w)->value(), value < 0 ? before : value);
    const QString expected = key.isEmpty()
        ? QStringLiteral("before")
        : QString::number(value) + QStringLiteral("%  ") + t(key);
    QCOMPARE(part::prog_label(w)->text(), expected);
}

void TstWindowUpgrade::phase_report_data()
{
    QTest::addColumn<Phase>("phase");
    QTest::addColumn<QString>("label_key"); // the progress label's text
    QTest::addColumn<bool>("flashing"); // the state turns to flashing, the bar to 40 %

    QTest::newRow("flashing") << Phase::flash << "label.flashing" << true;
    QTest::newRow("deleting") << Phase::reset_data << "label.deleting" << false;
    QTest::newRow("downloading") << Phase::download << "label.downloading" << false;
    QTest::newRow("verifying") << Phase::verify << "label.verifying" << false;
}

void TstWindowUpgrade::phase_report()
{
    QFETCH(Phase, phase);
    QFETCH(QString, label_key);
    QFETCH(bool, flashing);
    WindowFlow flow;
    FlashWorker *task = flow.hold_upgrade();
    QVERIFY(task);
    MainWindow &w = *flow.window;
    QCOMPARE(w.state(), State::downloading);
    QCOMPARE(part::prog_bar(w)->maximum(), 0);

    emit task->phase_changed(phase);

    const QString label = flashing ? QStringLiteral("40%  ") + t(label_key) : t(label_key);
    QCOMPARE(part::prog_label(w)->text(), label);
    QCOMPARE(w.state(), flashing ? State::flashing : State::downloading);
    if (flashing) {
        QCOMPARE(part::prog_bar(w)->maximum(), 100);
        QCOMPARE(part::prog_bar(w)->value(), 40);
    }
}

QTEST_MAIN(TstWindowUpgrade)
#include "tst_window_upgrade.moc"
