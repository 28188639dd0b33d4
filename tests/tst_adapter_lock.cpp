// One program at a time per adapter, with real processes: two vexactl runs on one emulated
// adapter (the preload emulator shares its flash file between processes, as two programs
// share one hidraw node), the window's device monitor against a running vexactl, and a holder
// killed with SIGKILL. Exactly one writes; the other is refused with the holder named, or
// waits with --wait; the flash is byte-exact afterwards.

#include "core/device/adapter_lock.h"
#include "core/device/device_locks.h"
#include "core/local/history.h"
#include "support/vexactl_rig.h"
#include "ui/usb_monitor.h"

#include <QSignalSpy>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <sys/stat.h>
#include <thread>

using namespace vexa;
using namespace vexa::test;

namespace {

constexpr int HOLD_WAIT_MS = 120000; // a bound on events, never reached

// Two different local images, each written as its own version.
const QByteArray FIRST_IMAGE = make_image(24 * 1024, 11);
const QByteArray SECOND_IMAGE = make_image(20 * 1024, 12);

// A device on the rig's flash file that every process reaches, as two programs reach one
// adapter; returns it as this process enumerates it (the same path in every process).
DeviceRecord shared_adapter(Rig &rig)
{
    rig.device_kind(Standard);
    rig.env().insert(QStringLiteral("VEXA_EMU_SHARED"), QStringLiteral("1"));
    const auto device
        = emu::attach_file((rig.home() + QStringLiteral("/device.bin")).toStdString(), {}, true);
    DeviceRecord record;
    record.path = device->path();
    emu::detach(device);
    return record;
}

QStringList upgrade_args(const Rig &rig, const QByteArray &image, const QString &version)
{
    QStringList args
        = { QStringLiteral("--json"), QStringLiteral("upgrade"), QStringLiteral("--file"),
              QStringLiteral("IMAGE"), QStringLiteral("--as"), version, QStringLiteral("--yes") };
    const QString file = rig.home() + QStringLiteral("/") + version + QStringLiteral(".bin");
    QFile f(file);
    if (f.open(QIODevice::WriteOnly))
        f.write(image);
    args.replaceInStrings(QStringLiteral("IMAGE"), file);
    return args;
}

// A vexactl started with `args` that is held at its first flash write until let_go().
class HeldWriter
{
public:
    HeldWriter(Rig &rig, const QStringList &args)
        : _pause(rig.home() + QStringLiteral("/pause"))
    {
        QFile(_pause).open(QIODevice::WriteOnly);
        rig.env().insert(QStringLiteral("VEXA_EMU_PAUSE_FILE"), _pause);
        process = rig.start(args);
        rig.env().remove(QStringLiteral("VEXA_EMU_PAUSE_FILE"));
    }
    ~HeldWriter() { let_go(); }
    // Waits until the writer's first write is held (it holds the adapter then).
    bool writing() const
    {
        return QTest::qWaitFor(
                   [this] {
                       return QFile::exists(_pause + QStringLiteral(".held"))
                           || process->state() == QProcess::NotRunning;
                   },
                   HOLD_WAIT_MS)
            && QFile::exists(_pause + QStringLiteral(".held"));
    }
    void let_go() { QFile::remove(_pause); }
    QProcess *process = nullptr;

private:
    QString _pause;
};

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
    void waiting_ends_on_a_signal();
    void lock_of_a_killed_holder_is_no_lock();
    void monitor_sees_a_running_vexactl();
    void holder_is_named_while_it_comes_and_goes();
    void another_user_holding_the_adapter_is_named();
    void a_thread_waiting_for_busy_adapters_wakes_when_one_is_let_go();
};

void TstAdapterLock::second_program_is_refused_or_waits_data()
{
    QTest::addColumn<QString>("wait");
    QTest::newRow("refused") << QString();
    QTest::newRow("--wait") << QStringLiteral("--wait");
    // The limit passes while the first is held: refused as without --wait.
    QTest::newRow("--wait=1, past the limit") << QStringLiteral("--wait=1");
}

void TstAdapterLock::second_program_is_refused_or_waits()
{
    QFETCH(QString, wait);
    Rig rig;
    const DeviceRecord adapter = shared_adapter(rig);
    HeldWriter first(rig, upgrade_args(rig, FIRST_IMAGE, QStringLiteral("5.7.1")));
    QVERIFY(first.writing());
    const qint64 first_pid = first.process->processId();
    const QString busy = QStringLiteral("the adapter %1 is in use by vexactl (pid %2)")
                             .arg(QString::fromStdString(adapter.path))
                             .arg(first_pid);

    QStringList second_args = upgrade_args(rig, SECOND_IMAGE, QStringLiteral("5.7.2"));
    if (!wait.isEmpty())
        second_args.prepend(wait);
    if (wait == QLatin1String("--wait")) {
        QProcess *second = rig.start(second_args);
        // It says once what it waits for, then waits until the first has ended.
        QVERIFY(QTest::qWaitFor(
            [&] {
                second->setReadChannel(QProcess::StandardError);
                return QString::fromUtf8(second->peek(1 << 20)).contains(busy);
            },
            HOLD_WAIT_MS));
        first.let_go();
        QCOMPARE(Rig::finish(first.process).exit, 0);
        const Run waited = Rig::finish(second);
        QCOMPARE(waited.exit, 0);
        QCOMPARE(waited.err.count(QRegularExpression(
                     QStringLiteral("^waiting"), QRegularExpression::MultilineOption)),
            1);
        QVERIFY(holds(rig.flash(), SECOND_IMAGE, { 5, 7, 2 }));
        QCOMPARE(history::read(rig.home() + QStringLiteral("/.vexatool/history.jsonl")).size(),
            std::size_t(2));
        return;
    }
    const Run second = rig.run(second_args);
    first.let_go();
    QCOMPARE(Rig::finish(first.process).exit, 0);
    QCOMPARE(second.exit, 1);
    QCOMPARE(QString::fromStdString(second.result().value("error", "")), busy);
    // Only the first wrote: the flash holds its image, whole.
    QVERIFY(holds(rig.flash(), FIRST_IMAGE, { 5, 7, 1 }));
    // The refusal is in the history with its reason.
    const auto entries = history::read(rig.home() + QStringLiteral("/.vexatool/history.jsonl"));
    QVERIFY(std::any_of(
        entries.begin(), entries.end(), [&](const history::Entry &e) { return e.error == busy; }));
}

void TstAdapterLock::waiting_ends_on_a_signal()
{
    // A vexactl that waits for the adapter ends on Ctrl-C or SIGTERM at once, whatever the
    // holder does: nothing was sent to the adapter yet.
    Rig rig;
    shared_adapter(rig);
    HeldWriter first(rig, upgrade_args(rig, FIRST_IMAGE, QStringLiteral("5.7.1")));
    QVERIFY(first.writing());
    for (const int signal : { SIGINT, SIGTERM }) {
        QProcess *second = rig.start(QStringList {
            QStringLiteral("--wait"), QStringLiteral("boot-mode"), QStringLiteral("SWITCH") });
        second->setReadChannel(QProcess::StandardError);
        QVERIFY(QTest::qWaitFor(
            [&] {
                return QString::fromUtf8(second->peek(1 << 20)).contains(QStringLiteral("waiting"));
            },
            HOLD_WAIT_MS));
        ::kill(pid_t(second->processId()), signal);
        // Ended while the first still holds the adapter.
        QVERIFY(second->waitForFinished(HOLD_WAIT_MS));
        QCOMPARE(first.process->state(), QProcess::Running);
        QCOMPARE(Rig::finish(second).exit, 130);
    }
    first.let_go();
    QCOMPARE(Rig::finish(first.process).exit, 0);
    QVERIFY(holds(rig.flash(), FIRST_IMAGE, { 5, 7, 1 }));
}

void TstAdapterLock::lock_of_a_killed_holder_is_no_lock()
{
    Rig rig;
    const DeviceRecord adapter = shared_adapter(rig);
    HeldWriter holder(rig, upgrade_args(rig, FIRST_IMAGE, QStringLiteral("5.7.1")));
    QVERIFY(holder.writing());
    ::kill(pid_t(holder.process->processId()), SIGKILL);
    Rig::finish(holder.process);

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
    shared_adapter(rig);
    // The monitor of this process reaches the same adapter through the linked emulator.
    emu::attach_file((rig.home() + QStringLiteral("/device.bin")).toStdString(), {}, true);
    DeviceLocks locks;
    USBMonitor monitor(&locks);
    monitor.poll_interval = std::chrono::milliseconds(50);
    QSignalSpy connected(&monitor, &USBMonitor::device_connected);
    QSignalSpy in_use(&monitor, &USBMonitor::device_in_use);
    monitor.start();
    QTRY_COMPARE_WITH_TIMEOUT(connected.size(), 1, HOLD_WAIT_MS);
    QCOMPARE(connected.first().at(0).toString(), QStringLiteral("5.6.0"));

    HeldWriter writer(rig, upgrade_args(rig, FIRST_IMAGE, QStringLiteral("5.7.1")));
    QVERIFY(writer.writing());
    const qint64 pid = writer.process->processId();
    QTRY_VERIFY_WITH_TIMEOUT(!in_use.isEmpty(), HOLD_WAIT_MS);
    QCOMPARE(in_use.first().at(0).toString(), QStringLiteral("vexactl"));
    QCOMPARE(in_use.first().at(1).toLongLong(), pid);
    writer.let_go();
    const Run run = Rig::finish(writer.process);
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
    // other; another asks who holds it. Whenever someone does, they are named as the system
    // knows them: never a nameless "another program" caught as the holder lets go.
    TempHome home;
    const QString node = home.path() + QStringLiteral("/hidraw-race");
    QVERIFY(QFile(node).open(QIODevice::WriteOnly));
    DeviceRecord adapter;
    adapter.path = node.toStdString();
    constexpr int ROUNDS = 2000;
    std::atomic<bool> done { false };
    std::thread taker([&] {
        for (int i = 0; i < ROUNDS; ++i) {
            AdapterLock lock = AdapterLock::take(adapter, QStringLiteral("upgrade"));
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
                || holder->pid != QCoreApplication::applicationPid())
                wrong << QStringLiteral("%1 %2").arg(holder->program).arg(holder->pid);
        }
    }
    taker.join();
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(u'\n')));
    // Not asserted: that the reader ever found it held (a loaded machine may never let it).
    qInfo("the holder was seen %d times", seen);
}

void TstAdapterLock::another_user_holding_the_adapter_is_named()
{
    // A user who may open the adapter's node (as the udev rule lets the user at the desk) may
    // hold it: root's vexactl is then refused, naming that user's program and pid as the
    // system shows them, and nothing is written. Nothing that user creates elsewhere (a lock
    // file in a shared folder, a forged record) matters any more.
    if (::geteuid() != 0)
        QSKIP("needs root, to run a program as a second user");
    Rig rig;
    const DeviceRecord adapter = shared_adapter(rig);
    QVERIFY(::chmod(rig.home().toLocal8Bit().constData(), 0755) == 0); // the node is reachable
    const QByteArray before = rig.flash();

    QProcess other;
    other.start(QStringLiteral("setpriv"),
        { QStringLiteral("--reuid=54321"), QStringLiteral("--regid=54321"),
            QStringLiteral("--clear-groups"), QStringLiteral("--"), QStringLiteral("flock"),
            QStringLiteral("--exclusive"), QStringLiteral("--no-fork"),
            QString::fromStdString(adapter.path), QStringLiteral("sleep"), QStringLiteral("600") });
    QVERIFY(other.waitForStarted());
    std::optional<LockHolder> holder;
    QVERIFY(QTest::qWaitFor(
        [&] {
            holder = AdapterLock::holder_of(adapter);
            return holder.has_value();
        },
        HOLD_WAIT_MS));
    QCOMPARE(holder->program, QStringLiteral("sleep")); // flock without forking became sleep
    QCOMPARE(holder->pid, other.processId());

    const Run refused = rig.run(upgrade_args(rig, FIRST_IMAGE, QStringLiteral("5.7.1")));
    QCOMPARE(refused.exit, 1);
    QCOMPARE(QString::fromStdString(refused.result().value("error", "")),
        QStringLiteral("the adapter %1 is in use by sleep (pid %2)")
            .arg(QString::fromStdString(adapter.path))
            .arg(holder->pid));
    QCOMPARE(rig.flash(), before);

    ::kill(pid_t(other.processId()), SIGKILL);
    QVERIFY(other.waitForFinished(HOLD_WAIT_MS));
    QVERIFY(!AdapterLock::holder_of(adapter));
    const Run written = rig.run(upgrade_args(rig, FIRST_IMAGE, QStringLiteral("5.7.1")));
    QCOMPARE(written.exit, 0);
    QVERIFY(holds(rig.flash(), FIRST_IMAGE, { 5, 7, 1 }));
}

void TstAdapterLock::a_thread_waiting_for_busy_adapters_wakes_when_one_is_let_go()
{
    // Two adapters held by threads of this process: a third thread that wants either sleeps
    // until one is let go (never before), whichever it is, and the other stays held.
    DeviceLocks locks;
    const std::vector<DeviceRecord> adapters
        = { { "emu-a", "A", VID, PID }, { "emu-b", "B", VID, PID } };
    auto first = locks.hold(adapters[0].path);
    auto second = locks.hold(adapters[1].path);
    std::atomic<bool> let_go { false };
    bool woke_after_release = false;
    std::thread waiter([&] {
        locks.wait_for_free(adapters);
        woke_after_release = let_go.load();
    });
    let_go = true;
    second.unlock();
    waiter.join();
    QVERIFY(woke_after_release);
    QVERIFY(first.owns_lock());
    // The adapter let go can be taken again.
    const auto again = locks.hold(adapters[1].path);
    QVERIFY(again.owns_lock());
}

QTEST_GUILESS_MAIN(TstAdapterLock)
#include "tst_adapter_lock.moc"
