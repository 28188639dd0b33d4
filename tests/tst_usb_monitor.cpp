// The device presence monitor on its real thread against the device emulator: what a poll
// reports for attach, removal, re-attach, pause and resume, that it retries a device it cannot
// connect, that it takes a device's lock only to connect it (and never another's), how many
// adapters it counts, and that stop ends it.

#include "core/device/flash_map.h"
#include "core/device/hid_protocol.h"
#include "emulator/emulator.h"
#include "support/test_support.h"
#include "ui/usb_monitor.h"

#include <QElapsedTimer>
#include <QObject>
#include <QtTest>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

using namespace std::chrono_literals;
using vexa::USBMonitor;
namespace emu = vexa::emu;

namespace {

constexpr auto POLL = 30ms;
// Long enough for several polls: used to show that something does NOT happen.
constexpr int QUIET_MS = 8 * 30;
constexpr int WAIT_MS = 5000;

struct Report
{
    bool connected = false;
    QString version;
    QString serial;
    int boot_mode = -1;
    bool needs_repair = false;
};

// Receives the monitor's reports on the test thread, queued as the window receives them.
class Reports : public QObject
{
    Q_OBJECT

public:
    explicit Reports(USBMonitor &monitor)
    {
        connect(&monitor, &USBMonitor::device_connected, this,
            [this](QString version, QString serial, int boot_mode) {
                list.push_back({ true, version, serial, boot_mode });
            });
        connect(&monitor, &USBMonitor::device_needs_repair, this, [this](QString serial) {
            list.push_back({ true, {}, serial, -1, true });
        });
        connect(&monitor, &USBMonitor::device_disconnected, this, [this] {
            list.push_back({ false, {}, {}, -1 });
        });
        connect(&monitor, &USBMonitor::adapters_counted, this,
            [this](int count) { counts.push_back(count); });
    }
    int connected() const
    {
        return int(
            std::count_if(list.begin(), list.end(), [](const Report &r) { return r.connected; }));
    }
    int disconnected() const { return int(list.size()) - connected(); }

    std::vector<Report> list;
    std::vector<int> counts; // each count the monitor reported
};

// A monitor polling every POLL once started, with its lock and what it reports.
struct Watch
{
    vexa::DeviceLocks lock;
    USBMonitor monitor { &lock };
    Reports reports { monitor };

    Watch() { monitor.poll_interval = POLL; }
    // Starts the monitor and waits for its report of the attached device.
    bool start_and_see_device()
    {
        monitor.start();
        return QTest::qWaitFor([this] { return reports.connected() == 1; }, WAIT_MS);
    }
};

int status_queries(const emu::Device &device)
{
    const auto log = device.exchanges();
    return int(std::count_if(log.begin(), log.end(),
        [](const emu::Exchange &e) { return e.code == vexa::CMD_GET_SYS_RUN_STATUS; }));
}

emu::DeviceSetup setup_with(std::optional<std::string> version, vexa::Bytes serial, int boot_mode)
{
    emu::DeviceSetup s;
    s.firmware_version = std::move(version);
    s.serial = std::move(serial);
    s.boot_mode = boot_mode;
    return s;
}

const vexa::Bytes SERIAL_A
    = { 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C };
const vexa::Bytes SERIAL_B
    = { 0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5, 0x06, 0x17, 0x28, 0x39, 0x4A, 0x5B };

} // namespace

class TestUsbMonitor : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        _home = std::make_unique<vexa::test::TempHome>();
        emu::reset();
    }
    void cleanup()
    {
        emu::reset();
        _home.reset();
    }

    void constructor_refuses_a_missing_lock()
    {
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, USBMonitor(nullptr));
    }

    void first_poll_reports_an_attached_device_data()
    {
        QTest::addColumn<QString>("firmware"); // empty: no valid firmware record
        QTest::addColumn<QByteArray>("serial"); // empty: no factory record
        QTest::addColumn<int>("boot_mode");
        QTest::addColumn<QString>("serial_text");
        QTest::addColumn<int>("erased_from"); // Block 1 erased from this offset on; -1: intact
        QTest::addColumn<bool>("needs_repair");

        const auto bytes = [](const vexa::Bytes &b) {
            return QByteArray(reinterpret_cast<const char *>(b.data()), qsizetype(b.size()));
        };
        QTest::newRow("firmware and serial")
            << "5.6.0" << bytes(SERIAL_A) << 2 << "0102030405060708090A0B0C" << -1 << false;
        // Present all the same: an upgrade repairs it. Its version is not to be trusted.
        QTest::newRow("no valid firmware")
            << "" << bytes(SERIAL_B) << 5 << "A0B1C2D3E4F5061728394A5B" << -1 << true;
        QTest::newRow("Block 1 write cut off after firmware_info")
            << "5.7.0" << bytes(SERIAL_A) << 1 << "0102030405060708090A0B0C" << 8000 << true;
        QTest::newRow("Block 1 erased")
            << "5.6.0" << bytes(SERIAL_A) << 1 << "0102030405060708090A0B0C" << 0 << true;
        QTest::newRow("no factory record") << "5.10.3" << QByteArray() << 0 << "" << -1 << false;
        // Without a serial there is no backup to repair from: reported as before.
        QTest::newRow("neither") << "" << QByteArray() << 0 << "" << -1 << false;
    }
    void first_poll_reports_an_attached_device()
    {
        QFETCH(QString, firmware);
        QFETCH(QByteArray, serial);
        QFETCH(int, boot_mode);
        QFETCH(QString, serial_text);
        QFETCH(int, erased_from);
        QFETCH(bool, needs_repair);

        std::optional<std::string> version;
        if (!firmware.isEmpty())
            version = firmware.toStdString();
        const vexa::Bytes serial_bytes(serial.begin(), serial.end());
        auto device = emu::attach(setup_with(version, serial_bytes, boot_mode));
        if (erased_from >= 0)
            device->load(vexa::FLASH_BLOCK1_ADDR + std::uint32_t(erased_from),
                vexa::Bytes(vexa::BLOCK1_SIZE - std::size_t(erased_from), 0xFF));
        Watch watch;
        auto &[lock, monitor, reports] = watch;
        monitor.start();

        QTRY_COMPARE_WITH_TIMEOUT(int(reports.list.size()), 1, WAIT_MS);
        const Report r = reports.list.front();
        QVERIFY(r.connected);
        QCOMPARE(r.needs_repair, needs_repair);
        QCOMPARE(r.version, needs_repair ? QString() : firmware);
        QCOMPARE(r.serial, serial_text);
        QCOMPARE(r.boot_mode, needs_repair ? -1 : boot_mode);
        QTRY_COMPARE_WITH_TIMEOUT(device->open_handles(), 0, WAIT_MS);

        // A known device costs an enumeration per poll and no device traffic.
        QTest::qWait(QUIET_MS);
        QCOMPARE(int(reports.list.size()), 1);
        QCOMPARE(status_queries(*device), 1);
    }

    void removal_is_reported_exactly_once()
    {
        auto device = emu::attach();
        Watch watch;
        auto &[lock, monitor, reports] = watch;
        QVERIFY(watch.start_and_see_device());

        emu::detach(device);
        QTRY_COMPARE_WITH_TIMEOUT(reports.disconnected(), 1, WAIT_MS);
        QTest::qWait(QUIET_MS);
        QCOMPARE(int(reports.list.size()), 2);

        // The next device is new again.
        emu::attach(setup_with("5.7.1", SERIAL_B, 1));
        QTRY_COMPARE_WITH_TIMEOUT(reports.connected(), 2, WAIT_MS);
        QCOMPARE(reports.list.back().version, QStringLiteral("5.7.1"));
        QCOMPARE(reports.disconnected(), 1);
    }

    void reattach_between_two_polls_reports_nothing()
    {
        // Polls made by hand, so that nothing can run between the removal and the re-attach.
        auto device = emu::attach();
        vexa::DeviceLocks lock;
        USBMonitor monitor(&lock);
        Reports reports(monitor);
        monitor._poll_once();
        QCOMPARE(reports.connected(), 1);

        emu::detach(device);
        auto again = emu::attach(setup_with("5.8.0", SERIAL_B, 3));
        monitor._poll_once();
        monitor._poll_once();
        QCOMPARE(int(reports.list.size()), 1);
        QVERIFY(again->exchanges().empty());

        emu::detach(again);
        monitor._poll_once();
        monitor._poll_once();
        QCOMPARE(reports.disconnected(), 1);
        QCOMPARE(int(reports.list.size()), 2);
    }

    void resume_reports_what_the_device_now_holds()
    {
        auto device = emu::attach(setup_with("5.6.0", SERIAL_A, 0));
        Watch watch;
        auto &[lock, monitor, reports] = watch;
        QVERIFY(watch.start_and_see_device());

        monitor.pause();
        // As an upgrade and a boot-mode write would leave it.
        device->load(vexa::FLASH_BLOCK1_ADDR + vexa::B1_FW_VER_OFF, { 5, 8, 1 });
        device->load(vexa::FLASH_BLOCK1_ADDR + vexa::B1_PC_ENUM_OFF, { 4 });
        QTest::qWait(QUIET_MS);
        QCOMPARE(int(reports.list.size()), 1);

        monitor.resume();
        QTRY_COMPARE_WITH_TIMEOUT(reports.connected(), 2, WAIT_MS);
        QCOMPARE(reports.list.back().version, QStringLiteral("5.8.1"));
        QCOMPARE(reports.list.back().boot_mode, 4);
        QCOMPARE(reports.list.back().serial, QStringLiteral("0102030405060708090A0B0C"));
        QCOMPARE(reports.disconnected(), 0);
    }

    void paused_monitor_neither_enumerates_nor_reports()
    {
        vexa::test::LogCapture log;
        Watch watch;
        auto &[lock, monitor, reports] = watch;
        monitor.pause();
        monitor.start();

        auto device = emu::attach();
        // A failing enumeration would be logged by every poll that ran.
        emu::set_enumerate_fails(true);
        QTest::qWait(QUIET_MS);
        QVERIFY(reports.list.empty());
        QVERIFY(device->exchanges().empty());
        QVERIFY(log.messages(QStringLiteral("ui.main_window")).isEmpty());

        monitor.resume();
        // Enumeration errors are debug records, one per poll; the loop goes on.
        QTRY_VERIFY_WITH_TIMEOUT(
            log.messages(QStringLiteral("ui.main_window"), QtDebugMsg).size() >= 3, WAIT_MS);
        for (const QString &m : log.messages(QStringLiteral("ui.main_window")))
            QVERIFY2(m.startsWith(QStringLiteral("USBMonitor poll error: ")), qPrintable(m));
        QVERIFY(reports.list.empty());

        emu::set_enumerate_fails(false);
        QTRY_COMPARE_WITH_TIMEOUT(reports.connected(), 1, WAIT_MS);
    }

    void two_devices_give_one_report()
    {
        auto first = emu::attach(setup_with("5.6.0", SERIAL_A, 1));
        auto second = emu::attach(setup_with("5.7.0", SERIAL_B, 2));
        Watch watch;
        auto &[lock, monitor, reports] = watch;
        monitor.start();

        QTRY_COMPARE_WITH_TIMEOUT(reports.connected(), 1, WAIT_MS);
        QTest::qWait(QUIET_MS);
        QCOMPARE(int(reports.list.size()), 1);
        QCOMPARE(reports.list.front().serial, QStringLiteral("0102030405060708090A0B0C"));
        QVERIFY(second->exchanges().empty());
        QTRY_COMPARE_WITH_TIMEOUT(first->open_handles(), 0, WAIT_MS);
    }

    void device_that_cannot_be_connected_is_retried_every_poll()
    {
        vexa::test::LogCapture log;
        auto device = emu::attach();
        device->set_status_code(vexa::CMD_DATA); // answers, but not as a running device
        Watch watch;
        auto &[lock, monitor, reports] = watch;
        monitor.start();

        QTRY_VERIFY_WITH_TIMEOUT(status_queries(*device) >= 3, WAIT_MS);
        QVERIFY(reports.list.empty());
        QVERIFY(!log.all_text().contains(QStringLiteral("USBMonitor connect error")));

        device->set_status_code(vexa::CMD_GET_SYS_RUN_STATUS);
        QTRY_COMPARE_WITH_TIMEOUT(reports.connected(), 1, WAIT_MS);
        monitor.stop();
        QVERIFY(monitor.wait(WAIT_MS));
        QCOMPARE(device->open_handles(), 0);
        QVERIFY(!lock.any_held());
    }

    void device_that_cannot_be_opened_is_retried_every_poll()
    {
        vexa::test::LogCapture log;
        auto device = emu::attach();
        device->set_openable(false);
        Watch watch;
        auto &[lock, monitor, reports] = watch;
        QSignalSpy denied(&monitor, &USBMonitor::device_access_denied);
        monitor.start();

        // The connection logs each failed open; the monitor adds no record of its own.
        const auto open_failures = [&log] {
            return log.messages(QStringLiteral("core.device_flash"), QtWarningMsg).size();
        };
        QTRY_VERIFY_WITH_TIMEOUT(open_failures() >= 3, WAIT_MS);
        QVERIFY(reports.list.empty());
        QVERIFY(log.messages(QStringLiteral("ui.main_window")).isEmpty());
        // The system refused the open: the window is told once that the adapter is there but
        // may not be opened, not on every poll.
        QCOMPARE(denied.size(), 1);
        QCOMPARE(denied.front().front().toString(), QString::fromStdString(device->path()));
        device->set_openable(true);
        QTRY_COMPARE_WITH_TIMEOUT(reports.connected(), 1, WAIT_MS);
        QCOMPARE(denied.size(), 1);
    }

    void connect_error_is_a_warning_and_the_next_poll_retries()
    {
        vexa::test::LogCapture log;
        auto device = emu::attach();
        device->inject({ emu::FaultKind::ReadError, vexa::CMD_GET_SYS_RUN_STATUS, 0 });
        Watch watch;
        auto &[lock, monitor, reports] = watch;
        monitor.start();

        QTRY_COMPARE_WITH_TIMEOUT(reports.connected(), 1, WAIT_MS);
        const QStringList warnings = log.messages(QStringLiteral("ui.main_window"), QtWarningMsg);
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings.front().startsWith(QStringLiteral("USBMonitor connect error: ")),
            qPrintable(warnings.front()));
        QVERIFY(warnings.front().size() > int(qstrlen("USBMonitor connect error: ")));
        QCOMPARE(status_queries(*device), 2);
        monitor.stop();
        QVERIFY(monitor.wait(WAIT_MS));
        QCOMPARE(device->open_handles(), 0);
        QVERIFY(!lock.any_held());
    }

    void lock_is_taken_only_to_connect()
    {
        Watch watch;
        auto &[lock, monitor, reports] = watch;
        auto device = emu::attach();
        {
            // An operation holds the device: the newly seen device waits for it.
            const auto held = lock.hold(device->path());
            monitor.start();
            QTest::qWait(QUIET_MS);
            QVERIFY(reports.list.empty());
            QVERIFY(device->exchanges().empty());
        }
        QTRY_COMPARE_WITH_TIMEOUT(reports.connected(), 1, WAIT_MS);

        // Polls with a known device, and the removal, do not touch the lock.
        auto held = lock.hold(device->path());
        emu::detach(device);
        QTRY_COMPARE_WITH_TIMEOUT(reports.disconnected(), 1, WAIT_MS);
        QTest::qWait(QUIET_MS); // polls with no device go on as well
        held.unlock();
        monitor.stop();
        QVERIFY(monitor.wait(WAIT_MS));
    }

    void another_adapter_held_does_not_hold_up_the_first()
    {
        auto first = emu::attach(setup_with("5.6.0", SERIAL_A, 1));
        auto second = emu::attach(setup_with("5.7.0", SERIAL_B, 2));
        Watch watch;
        auto &[lock, monitor, reports] = watch;
        // An operation writes the second adapter all along.
        const auto held = lock.hold(second->path());
        QVERIFY(watch.start_and_see_device());
        QCOMPARE(reports.list.front().serial, QStringLiteral("0102030405060708090A0B0C"));
        QVERIFY(second->exchanges().empty());
        QCOMPARE(reports.counts, std::vector<int> { 2 });
    }

    void adapters_are_counted_as_they_come_and_go()
    {
        Watch watch;
        auto &[lock, monitor, reports] = watch;
        monitor.start();
        QTRY_COMPARE_WITH_TIMEOUT(reports.counts, std::vector<int> { 0 }, WAIT_MS);
        auto first = emu::attach(setup_with("5.6.0", SERIAL_A, 1));
        auto second = emu::attach(setup_with("5.7.0", SERIAL_B, 2));
        QTRY_COMPARE_WITH_TIMEOUT(reports.counts.back(), 2, WAIT_MS);
        emu::detach(second);
        QTRY_COMPARE_WITH_TIMEOUT(reports.counts.back(), 1, WAIT_MS);
        QTest::qWait(QUIET_MS); // the same count is not reported again
        // 0, then 2 (or 1 and 2 when a poll fell between the two attaches), then 1.
        QVERIFY(reports.counts.size() == 3 || reports.counts.size() == 4);
        QCOMPARE(reports.counts.front(), 0);
        QCOMPARE(reports.counts.back(), 1);
        QCOMPARE(reports.connected(), 1);
    }

    void stop_ends_the_thread_promptly_data()
    {
        QTest::addColumn<int>("interval_ms");
        QTest::addColumn<bool>("device");
        QTest::newRow("short interval") << 30 << true;
        QTest::newRow("no device") << 30 << false;
        // stop() cuts the sleep short instead of waiting the whole interval out.
        QTest::newRow("long interval") << 20000 << true;
    }
    void stop_ends_the_thread_promptly()
    {
        QFETCH(int, interval_ms);
        QFETCH(bool, device);
        if (device)
            emu::attach();
        vexa::DeviceLocks lock;
        USBMonitor monitor(&lock);
        monitor.poll_interval = std::chrono::milliseconds(interval_ms);
        Reports reports(monitor);
        QSignalSpy ended(&monitor, &QThread::finished);
        monitor.start();
        if (device)
            QTRY_COMPARE_WITH_TIMEOUT(reports.connected(), 1, WAIT_MS);
        else
            QTest::qWait(3 * 30);

        QElapsedTimer clock;
        clock.start();
        monitor.stop();
        QVERIFY(monitor.wait(2000));
        QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(monitor.isFinished());
        QTRY_COMPARE(ended.count(), 1);
    }

    void removal_while_paused_is_reported_after_resume()
    {
        auto device = emu::attach();
        Watch watch;
        auto &[lock, monitor, reports] = watch;
        QVERIFY(watch.start_and_see_device());

        monitor.pause();
        emu::detach(device);
        QTest::qWait(QUIET_MS);
        QCOMPARE(reports.disconnected(), 0);

        monitor.resume();
        QTRY_COMPARE_WITH_TIMEOUT(reports.disconnected(), 1, WAIT_MS);
        QTest::qWait(QUIET_MS);
        QCOMPARE(reports.disconnected(), 1);
        QCOMPARE(reports.connected(), 1);
    }

    void resume_with_nothing_known_reports_no_removal()
    {
        Watch watch;
        auto &[lock, monitor, reports] = watch;
        monitor.start();
        QTest::qWait(3 * 30);
        monitor.pause();
        monitor.resume();
        QTest::qWait(QUIET_MS);
        QVERIFY(reports.list.empty());
    }

    void device_swapped_while_paused_is_reported_afresh()
    {
        auto device = emu::attach(setup_with("5.6.0", SERIAL_A, 0));
        Watch watch;
        auto &[lock, monitor, reports] = watch;
        QVERIFY(watch.start_and_see_device());

        monitor.pause();
        emu::detach(device);
        emu::attach(setup_with("5.9.0", SERIAL_B, 2));
        monitor.resume();
        QTRY_COMPARE_WITH_TIMEOUT(reports.connected(), 2, WAIT_MS);
        QCOMPARE(reports.list.back().serial, QStringLiteral("A0B1C2D3E4F5061728394A5B"));
        QCOMPARE(reports.list.back().version, QStringLiteral("5.9.0"));
        QCOMPARE(reports.disconnected(), 0);

        // The removal still owed by the resume was settled by the new report: one removal
        // of the new device, not two.
        emu::reset();
        QTRY_COMPARE_WITH_TIMEOUT(reports.disconnected(), 1, WAIT_MS);
        QTest::qWait(QUIET_MS);
        QCOMPARE(reports.disconnected(), 1);
    }

private:
    std::unique_ptr<vexa::test::TempHome> _home;
};

QTEST_GUILESS_MAIN(TestUsbMonitor)
#include "tst_usb_monitor.moc"
