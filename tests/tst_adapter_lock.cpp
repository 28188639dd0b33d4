// One program at a time per adapter, with real processes: two vexactl runs on one emulated
// adapter (the preload emulator shares its flash file between processes, as two programs
// share one hidraw node), the window's device monitor against a running vexactl, and a holder
// killed with SIGKILL. Exactly one writes; the other is refused with the holder named, or
// waits with --wait; the flash is byte-exact afterwards.

#include "core/device/adapter_lock.h"
#include "core/local/history.h"
#include "support/vexactl_rig.h"
#include "ui/usb_monitor.h"

#include <QSignalSpy>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <thread>

using namespace vexa;
using namespace vexa::test;

namespace {

constexpr int HOLD_WAIT_MS = 30000;

// Two different local images, each written as its own version.
const QByteArray FIRST_IMAGE = make_image(24 * 1024, 11);
const QByteArray SECOND_IMAGE = make_image(20 * 1024, 12);

// A device on the rig's flash file that every process reaches, as two programs reach one
// adapter; returns it as this process enumerates it (the same path in every process).
DeviceRecord shared_adapter(Rig &rig)
{
    rig.device_kind(Standard);
    rig.env().insert(QStringLiteral("VEXA_EMU_SHARED"), QStringLiteral("1"));
    // Slow enough that the first write is still running when the second program starts.
    rig.env().insert(QStringLiteral("VEXA_EMU_LATENCY_US"), QStringLiteral("300"));
    const auto device = emu::attach_file(
        (rig.home() + QStringLiteral("/device.bin")).toStdString(), {}, true);
    DeviceRecord record;
    record.path = device->path();
    emu::detach(device);
    return record;
}

QStringList upgrade_args(const Rig &rig, const QByteArray &image, const QString &version)
{
    QStringList args = { QStringLiteral("--json"), QStringLiteral("upgrade"),
        QStringLiteral("--file"), QStringLiteral("IMAGE"), QStringLiteral("--as"), version,
        QStringLiteral("--yes") };
    const QString file = rig.home() + QStringLiteral("/") + version + QStringLiteral(".bin");
    QFile f(file);
    if (f.open(QIODevice::WriteOnly))
        f.write(image);
    args.replaceInStrings(QStringLiteral("IMAGE"), file);
    return args;
}

// Waits until the process `pid` holds the adapter.
bool held_by(const DeviceRecord &adapter, qint64 pid)
{
    return QTest::qWaitFor(
        [&adapter, pid] {
            const std::optional<LockHolder> holder = AdapterLock::holder_of(adapter);
            return holder && holder->pid == pid;
        },
        HOLD_WAIT_MS);
}

// The flash holds `image` as firmware `version`, intact.
bool holds(const QByteArray &flash, const QByteArray &image, const QList<int> &version)
{
    const emu::Bytes b1 = bytes(block(flash, FLASH_BLOCK1_ADDR, int(BLOCK1_SIZE)));
    return block(flash, FLASH_BLOCK6_ADDR, image.size()) == image
        && int(get_le32(b1, B1_FW_SIZE_OFF)) == image.size() && block1_complete(b1)
        && b1[B1_FW_VER_OFF] == version[0] && b1[B1_FW_VER_OFF + 1] == version[1]
        && b1[B1_FW_VER_OFF + 2] == version[2];
}

} // namespace

class TstAdapterLock : public QObject
{
    Q_OBJECT

private slots:
    void second_program_is_refused_or_waits_data();
    void second_program_is_refused_or_waits();
    void lock_of_a_killed_holder_is_no_lock();
    void monitor_sees_a_running_vexactl();
    void holder_is_named_while_it_comes_and_goes();
};

void TstAdapterLock::second_program_is_refused_or_waits_data()
{
    QTest::addColumn<bool>("wait");
    QTest::newRow("refused") << false;
    QTest::newRow("--wait") << true;
}

void TstAdapterLock::second_program_is_refused_or_waits()
{
    QFETCH(bool, wait);
    Rig rig;
    const DeviceRecord adapter = shared_adapter(rig);
    QProcess *first = rig.start(upgrade_args(rig, FIRST_IMAGE, QStringLiteral("5.7.1")));
    QVERIFY(first->waitForStarted());
    QVERIFY(held_by(adapter, first->processId()));
    const qint64 first_pid = first->processId();

    QStringList second_args = upgrade_args(rig, SECOND_IMAGE, QStringLiteral("5.7.2"));
    if (wait)
        second_args.prepend(QStringLiteral("--wait"));
    const Run second = rig.run(second_args);
    const Run one = Rig::finish(first);
    QCOMPARE(one.exit, 0);
    const QByteArray flash = rig.flash();
    if (wait) {
        QCOMPARE(second.exit, 0);
        QVERIFY(holds(flash, SECOND_IMAGE, { 5, 7, 2 }));
        QCOMPARE(history::read(rig.home() + QStringLiteral("/.vexatool/history.jsonl")).size(),
            std::size_t(2));
        return;
    }
    QCOMPARE(second.exit, 1);
    const QString said = QString::fromStdString(second.result().value("error", ""));
    QCOMPARE(said,
        QStringLiteral("the adapter %1 is in use by vexactl (pid %2)")
                  .arg(QString::fromStdString(adapter.path))
                  .arg(first_pid));
    // Only the first wrote: the flash holds its image, whole.
    QVERIFY(holds(flash, FIRST_IMAGE, { 5, 7, 1 }));
}

void TstAdapterLock::lock_of_a_killed_holder_is_no_lock()
{
    Rig rig;
    const DeviceRecord adapter = shared_adapter(rig);
    QProcess *holder = rig.start(upgrade_args(rig, FIRST_IMAGE, QStringLiteral("5.7.1")));
    QVERIFY(holder->waitForStarted());
    QVERIFY(held_by(adapter, holder->processId()));
    ::kill(pid_t(holder->processId()), SIGKILL);
    Rig::finish(holder);

    QVERIFY(!AdapterLock::holder_of(adapter));
    const Run list = rig.run({ QStringLiteral("--json"), QStringLiteral("list") });
    QCOMPARE(list.exit, 0);
    // The adapter answers (cut off mid-write, it may need repair), and nobody holds it.
    QVERIFY2(!list.out.contains(QStringLiteral("in use")), qPrintable(list.out));
    const Run repaired = rig.run(upgrade_args(rig, SECOND_IMAGE, QStringLiteral("5.7.2")));
    QCOMPARE(repaired.exit, 0);
    QVERIFY(holds(rig.flash(), SECOND_IMAGE, { 5, 7, 2 }));
}

void TstAdapterLock::monitor_sees_a_running_vexactl()
{
    Rig rig;
    const DeviceRecord adapter = shared_adapter(rig);
    // The monitor of this process reaches the same adapter through the linked emulator.
    emu::attach_file((rig.home() + QStringLiteral("/device.bin")).toStdString(), {}, true);
    (void)adapter;
    DeviceLocks locks;
    USBMonitor monitor(&locks);
    monitor.poll_interval = std::chrono::milliseconds(50);
    QSignalSpy connected(&monitor, &USBMonitor::device_connected);
    QSignalSpy in_use(&monitor, &USBMonitor::device_in_use);
    monitor.start();
    QTRY_COMPARE_WITH_TIMEOUT(connected.size(), 1, HOLD_WAIT_MS);
    QCOMPARE(connected.first().at(0).toString(), QStringLiteral("5.6.0"));

    QProcess *writer = rig.start(upgrade_args(rig, FIRST_IMAGE, QStringLiteral("5.7.1")));
    QVERIFY(writer->waitForStarted());
    const qint64 pid = writer->processId();
    QTRY_VERIFY_WITH_TIMEOUT(!in_use.isEmpty(), HOLD_WAIT_MS);
    QCOMPARE(in_use.first().at(0).toString(), QStringLiteral("vexactl"));
    QCOMPARE(in_use.first().at(1).toLongLong(), pid);
    const Run run = Rig::finish(writer);
    QCOMPARE(run.exit, 0); // the monitor's looks never got in its way
    // Free again: the device is read afresh and shows what the other program wrote.
    QTRY_COMPARE_WITH_TIMEOUT(connected.size(), 2, HOLD_WAIT_MS);
    QCOMPARE(connected.last().at(0).toString(), QStringLiteral("5.7.1"));
    QCOMPARE(in_use.size(), 1);
    monitor.stop();
    monitor.wait();
    QVERIFY(holds(rig.flash(), FIRST_IMAGE, { 5, 7, 1 }));
}

void TstAdapterLock::holder_is_named_while_it_comes_and_goes()
{
    // One thread takes and lets go of the lock over and over, as polls and writes follow each
    // other; another asks who holds it. Whenever someone does, they are named as themselves:
    // never a nameless "another program" caught between taking the lock and writing the
    // record, nor the holder before them.
    TempHome home;
    DeviceRecord adapter;
    adapter.path = "emulated/race";
    constexpr int ROUNDS = 2000;
    std::atomic<bool> done { false };
    std::thread taker([&] {
        for (int i = 0; i < ROUNDS; ++i) {
            AdapterLock lock = AdapterLock::take(adapter, QStringLiteral("upgrade"), true);
            std::this_thread::sleep_for(std::chrono::microseconds(200)); // a moment's hold
        }
        done = true;
    });
    int seen = 0;
    QStringList wrong;
    while (!done) {
        if (const std::optional<LockHolder> holder = AdapterLock::holder_of(adapter)) {
            ++seen;
            if (holder->program != QStringLiteral("tst_adapter_lock")
                || holder->pid != QCoreApplication::applicationPid()
                || holder->operation != QStringLiteral("upgrade"))
                wrong << QStringLiteral("%1 %2 %3")
                             .arg(holder->program)
                             .arg(holder->pid)
                             .arg(holder->operation);
        }
    }
    taker.join();
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(u'\n')));
    QVERIFY2(seen > 0, "the reader never found the lock held");
}

QTEST_GUILESS_MAIN(TstAdapterLock)
#include "tst_adapter_lock.moc"
