// Closing the window while work still runs, in-process with the application's event loop:
// the real window and its tasks, the device emulator with latency so that a device operation
// takes a while, a local HTTPS cloud that may never answer. A device operation under way is
// never cut off: the window goes away at once, and the event loop ends only after the
// operation has ended and the device is closed. A network wait is abandoned at once.

#include "tst_window_fixture.h"
#include "ui/window_parts.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>

using namespace vexa;
using namespace vexa::test;

namespace {

constexpr int IMAGE_SIZE = 3000;
constexpr int GUARD_MS = 20000;
constexpr int GUARD_EXIT = 99;

// Runs the application's event loop until something quits it, at most GUARD_MS.
int run_event_loop()
{
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(GUARD_EXIT); });
    guard.start(GUARD_MS);
    return QApplication::exec();
}

bool image_on_device(const emu::Device &device, const QByteArray &image)
{
    emu::Bytes payload = to_bytes(image);
    payload.push_back(0x55);
    payload.push_back(0xAA);
    return device.read(FLASH_BLOCK6_ADDR, payload.size()) == payload;
}

// What the application looked like at the moment its event loop was told to end.
struct AtQuit
{
    bool seen = false;
    bool image_complete = false;
    int open_handles = -1;
    bool window_visible = true;
};

} // namespace

class TstWindowClose : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { init_window_tests(); }

    void close_when_idle_is_immediate();
    void close_while_catalogue_never_answers();
    void close_during_upgrade_waits_for_the_device();
    void close_during_download_abandons_it();
    void close_during_boot_mode_writes_finishes_them();
    void destruction_waits_for_running_upgrade();
};

void TstWindowClose::close_when_idle_is_immediate()
{
    WindowFlow flow;
    flow.attach();
    flow.serve_manifest({ firmware_entry(QStringLiteral("5.7.0"), make_image(16)) });
    MainWindow &w = flow.open();
    QVERIFY(flow.wait_ready());

    QElapsedTimer clock;
    clock.start();
    QVERIFY(w.close()); // accepted at once
    QVERIFY(clock.elapsed() < 1500);
    QVERIFY(!w.isVisible());
    QVERIFY(part::task<USBMonitor>(w)->isFinished());
    QVERIFY(
        part::task<ManifestLoader>(w) == nullptr || part::task<ManifestLoader>(w)->isFinished());
}

void TstWindowClose::close_while_catalogue_never_answers()
{
    WindowFlow flow;
    Settings s = Settings::get();
    s.timeout_s = 30; // left alone, the loader would wait far longer than any close may take
    Settings::set(s);
    flow.server.set_answer(TEST_MANIFEST_PATH, CloudAnswer::silent());
    MainWindow &w = flow.open();
    QTRY_COMPARE_WITH_TIMEOUT(flow.server.count(TEST_MANIFEST_PATH), 1, FLOW_WAIT_MS);
    QVERIFY(part::task<ManifestLoader>(w) && part::task<ManifestLoader>(w)->isRunning());

    QElapsedTimer clock;
    clock.start();
    QVERIFY(w.close());
    QVERIFY2(clock.elapsed() < 2500, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(!w.isVisible());
    QVERIFY(
        part::task<ManifestLoader>(w) == nullptr || part::task<ManifestLoader>(w)->isFinished());
    QTest::qWait(100);
    QCOMPARE(flow.server.count(TEST_MANIFEST_PATH), 1); // no retries after the close
}

void TstWindowClose::close_during_upgrade_waits_for_the_device()
{
    WindowFlow flow;
    LogCapture log;
    const QByteArray image = make_image(IMAGE_SIZE);
    emu::Device &device = flow.attach();
    flow.serve_release(image);
    MainWindow &w = flow.open();
    QVERIFY(flow.wait_ready());
    emu::set_latency(1ms); // the device work takes about one and a half seconds

    DialogHelper dialogs;
    part::upgrade_btn(w)->click();
    QTRY_COMPARE_WITH_TIMEOUT(w.state(), State::flashing, FLOW_WAIT_MS);
    QVERIFY(!image_on_device(device, image));

    AtQuit at_quit;
    QObject context; // the connection ends with this test
    connect(qApp, &QCoreApplication::aboutToQuit, &context, [&] {
        at_quit = { true, image_on_device(device, image), device.open_handles(), w.isVisible() };
    });
    bool hidden_while_running = false;
    QTimer::singleShot(0, &w, [&] {
        QVERIFY(!w.close()); // refused while the device is written...
        hidden_while_running = !w.isVisible() && w.in_progress();
        QVERIFY(!w.close()); // ...also when asked again
    });
    QElapsedTimer clock;
    clock.start();
    const int rc = run_event_loop();

    QCOMPARE(rc, 0);
    QVERIFY(hidden_while_running);
    QVERIFY(clock.elapsed() > 100); // the loop really waited for the device
    QVERIFY(at_quit.seen);
    QVERIFY(at_quit.image_complete);
    QCOMPARE(at_quit.open_handles, 0);
    QVERIFY(!at_quit.window_visible);
    QVERIFY(image_on_device(device, image));
    QCOMPARE(dialogs.count(), 0); // no result box while closing
    QVERIFY(log.contains(QStringLiteral("ui.main_window"), QtInfoMsg,
        QStringLiteral("closing once the running device operation has ended")));
    QVERIFY(log.contains(QStringLiteral("ui.main_window"), QtInfoMsg,
        QStringLiteral("upgrade finished: v5.6.0 -> v5.7.0")));
    flow.window.reset(); // every task has ended: destruction is clean
}

void TstWindowClose::close_during_download_abandons_it()
{
    WindowFlow flow;
    Settings s = Settings::get();
    s.timeout_s = 30;
    Settings::set(s);
    const QByteArray image = make_image(IMAGE_SIZE);
    emu::Device &device = flow.attach();
    flow.serve_manifest({ firmware_entry(QStringLiteral("5.7.0"), image) });
    flow.server.set_answer(TEST_DOWNLOAD_PATH, CloudAnswer::silent());
    MainWindowOptions options = fast_options();
    options.cloud_image_timeout = 30s;
    MainWindow &w = flow.open(options);
    QVERIFY(flow.wait_ready());

    DialogHelper dialogs;
    part::upgrade_btn(w)->click();
    QTRY_COMPARE_WITH_TIMEOUT(flow.server.count(TEST_DOWNLOAD_PATH), 1, FLOW_WAIT_MS);
    QCOMPARE(w.state(), State::downloading);

    QTimer::singleShot(0, &w, [&] { w.close(); });
    QElapsedTimer clock;
    clock.start();
    const int rc = run_event_loop();

    // The download was given up; the device was never touched.
    QCOMPARE(rc, 0);
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(device.erase_count(), 0);
    QCOMPARE(device.open_handles(), 0);
    QCOMPARE(dialogs.count(), 0);
    QCOMPARE(flow.server.count(TEST_DOWNLOAD_PATH), 1);
}

void TstWindowClose::close_during_boot_mode_writes_finishes_them()
{
    WindowFlow flow;
    emu::Device &device = flow.attach(QStringLiteral("5.6.0"), 0);
    flow.serve_manifest({ firmware_entry(QStringLiteral("5.7.0"), make_image(16)) });
    MainWindow &w = flow.open();
    QVERIFY(flow.wait_ready());
    emu::set_latency(300us);

    pick(part::boot_mode_combo(w), 1);
    pick(part::boot_mode_combo(w), 4); // waits for the first write
    QTimer::singleShot(0, &w, [&] { w.close(); });
    const int rc = run_event_loop();

    // The last mode shown is the device's, even though the window closed in between.
    QCOMPARE(rc, 0);
    QCOMPARE(pc_enum_on_device(device), 4);
    QCOMPARE(boot_mode_writes(device), 2);
    QCOMPARE(device.open_handles(), 0);
}

void TstWindowClose::destruction_waits_for_running_upgrade()
{
    WindowFlow flow;
    const QByteArray image = make_image(IMAGE_SIZE, 5);
    emu::Device &device = flow.attach();
    flow.serve_release(image);
    MainWindow &w = flow.open();
    QVERIFY(flow.wait_ready());
    emu::set_latency(500us);

    DialogHelper dialogs;
    part::upgrade_btn(w)->click();
    QTRY_COMPARE_WITH_TIMEOUT(w.state(), State::flashing, FLOW_WAIT_MS);
    QVERIFY(!image_on_device(device, image));

    flow.window.reset(); // without a close: the destructor waits for the task

    QVERIFY(image_on_device(device, image));
    QCOMPARE(device.open_handles(), 0);
    QCOMPARE(dialogs.count(), 0);
}

QTEST_MAIN(TstWindowClose)
#include "tst_window_close.moc"
