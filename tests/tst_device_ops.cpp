// The three device operations against the emulated device: what they leave in flash, byte for
// byte; their progress reports and where in the traffic they come; their log records; the
// argument and connection checks that come before any traffic; and the boot-mode lock.

#include "core/device/hid_protocol.h"
#include "core/device/vexa_device.h"
#include "emulator/emulator.h"
#include "support/device_fixture.h"
#include "support/test_support.h"

#include <QtTest>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using namespace vexa::test;
using vexa::Bytes;
using vexa::VexaDevice;
namespace emu = vexa::emu;

namespace {

// Long enough that an operation that should wait on a held lock would have sent something.
constexpr auto LOCK_WAIT_PROBE = 150ms;
// Longer than LockHolder's 5 s deadline, so an operation that wrongly waits for a held lock still
// finishes in time, and LockHolder::timed_out() then reports the real cause.
constexpr auto OPERATION_DEADLINE = 20s;

// Rounds up, because a partial last chunk still costs one exchange: with CHUNK at 52, 54 bytes
// give 2, 1040 give exactly 20 and 0 gives 0.
std::size_t chunks(std::size_t n)
{
    return (n + CHUNK - 1) / CHUNK;
}

// Keeps the order of the traffic, so the first element is the first exchange of that kind the
// device saw.
std::vector<emu::Exchange> of_code(const std::vector<emu::Exchange> &all, std::uint32_t code)
{
    std::vector<emu::Exchange> out;
    std::copy_if(all.begin(), all.end(), std::back_inserter(out),
        [&](const emu::Exchange &x) { return x.code == code; });
    return out;
}

// Takes the first `len` bytes of the request as one sector number each, which holds for erase
// exchanges only.
QList<int> sectors_of(const emu::Exchange &erase)
{
    QList<int> out;
    for (std::uint32_t i = 0; i < erase.len; ++i)
        out << erase.data[i];
    return out;
}

// One expected progress report and the number of exchanges the device had seen by then.
struct Report
{
    // Compared with a tolerance against the plan, but exactly in sequence_problem().
    double value;
    // Counted from the last clearing of the device's record. The plan counts from zero, so the
    // record must be empty when the operation starts.
    std::size_t exchanges;
};

// Builds the reports an operation must make, in order, with their places in the traffic.
class ReportPlan
{
public:
    // A report with no new traffic before it: it carries the same exchange count as the report
    // ahead of it.
    void fixed(double value) { _reports.push_back({ value, _exchanges }); }
    // Traffic during which the operation must stay silent, such as an erase or a read-back. It
    // shows up only in the count of the next report.
    void exchanges(std::size_t n) { _exchanges += n; }
    // One report per chunk, scaled by bytes and not by chunks, so a short last chunk moves the
    // progress less. A total of 0 plans nothing.
    void write(std::size_t total, double start, double end)
    {
        for (std::size_t written = 0; written < total;) {
            written += std::min(CHUNK, total - written);
            // Counted before the report is added, since a chunk is reported after its exchange.
            ++_exchanges;
            // For 66 bytes from 0.5 to 0.65 the fractions are 52/66 and 1, which gives reports of
            // about 0.618 and 0.65.
            const double fraction = static_cast<double>(written) / static_cast<double>(total);
            _reports.push_back({ start + fraction * (end - start), _exchanges });
        }
    }
    const std::vector<Report> &reports() const { return _reports; }

private:
    std::vector<Report> _reports;
    // Running total of planned exchanges; the three building calls must therefore be made in the
    // order of the real traffic.
    std::size_t _exchanges = 0;
};

// Compares recorded reports with the plan; empty when they agree.
QString report_diff(const std::vector<Report> &actual, const std::vector<Report> &expected)
{
    // Unequal lengths end the comparison here, so the loop can index both vectors with one
    // counter.
    if (actual.size() != expected.size())
        return QStringLiteral("%1 reports, expected %2").arg(actual.size()).arg(expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        // The value may differ by rounding, because the operation may compute the same fraction in
        // another order. The exchange count has no such slack: a report one exchange early or late
        // is an error.
        if (std::abs(actual[i].value - expected[i].value) > 1e-12
            || actual[i].exchanges != expected[i].exchanges)
            return QStringLiteral("report %1: %2 after %3 exchanges, expected %4 after %5")
                .arg(i)
                .arg(actual[i].value, 0, 'g', 17)
                .arg(actual[i].exchanges)
                .arg(expected[i].value, 0, 'g', 17)
                .arg(expected[i].exchanges);
    }
    return {};
}

// The properties every report sequence must have: inside 0..1, never decreasing, from exactly
// 0.0 to exactly 1.0.
QString sequence_problem(const std::vector<Report> &reports)
{
    // Must come first: front() and back() are undefined on an empty vector.
    if (reports.empty())
        return QStringLiteral("no reports");
    // Compared exactly on purpose. A final 0.9999999999999999 would pass the tolerance of
    // report_diff() but is refused here.
    if (reports.front().value != 0.0 || reports.back().value != 1.0)
        return QStringLiteral("runs from %1 to %2")
            .arg(reports.front().value)
            .arg(reports.back().value);
    for (std::size_t i = 0; i < reports.size(); ++i) {
        if (reports[i].value < 0.0 || reports[i].value > 1.0)
            return QStringLiteral("report %1 out of range: %2").arg(i).arg(reports[i].value);
        // Equal neighbours are allowed, and they do occur: the last chunk of a write reports its
        // end value and the fixed report after it repeats that value. Seventeen digits in the
        // message keep two adjacent doubles distinguishable.
        if (i > 0 && reports[i].value < reports[i - 1].value)
            return QStringLiteral("report %1 decreases: %2 after %3")
                .arg(i)
                .arg(reports[i].value, 0, 'g', 17)
                .arg(reports[i - 1].value, 0, 'g', 17);
    }
    return {};
}

// What is wrong with the recorded reports: a broken sequence, or any difference from the plan;
// empty when nothing is.
QString progress_problem(const std::vector<Report> &reports, const ReportPlan &plan)
{
    // The sequence is judged first because it is the stricter check on values: a decrease by one
    // rounding step would slip through the plan's tolerance.
    const QString problem = sequence_problem(reports);
    return problem.isEmpty() ? report_diff(reports, plan.reports()) : problem;
}

// Holds a mutex on a thread of its own until release(), or until a deadline, so that an
// operation that wrongly waits for it cannot hang the test run.
class LockHolder
{
public:
    // Returns only once the other thread owns the mutex, so a test can start its operation
    // straight away without a race for the lock. The mutex must outlive this object.
    explicit LockHolder(std::mutex &mutex, std::chrono::milliseconds deadline = 5s)
    {
        std::promise<void> held;
        std::future<void> is_held = held.get_future();
        // The promise moves into the thread, which alone fulfils it; the lambda is mutable because
        // set_value() changes the captured promise. The future stays here and shares its state.
        _thread = std::thread([this, &mutex, deadline, held = std::move(held)]() mutable {
            std::unique_lock lock(mutex);
            held.set_value();
            // A second mutex guards the release flag, so release() can set it while the tested
            // mutex remains held.
            std::unique_lock state(_state);
            // The predicate is checked before sleeping, so a release() that comes before this wait
            // is not lost. wait_for() returns false only when the deadline passes with the flag
            // still unset; the thread then ends and frees the tested mutex.
            _timed_out = !_cv.wait_for(state, deadline, [this] { return _release; });
        });
        is_held.wait();
    }
    // Joins the thread on every way out of a test, including the early return of a failed QVERIFY;
    // destroying a joinable std::thread would terminate the program.
    ~LockHolder() { release(); }
    LockHolder(const LockHolder &) = delete;
    LockHolder &operator=(const LockHolder &) = delete;

    void release()
    {
        {
            // The flag is set under the same mutex the waiting thread tests it with; otherwise the
            // notification could fall between its test and its sleep.
            std::lock_guard state(_state);
            _release = true;
        }
        _cv.notify_all();
        // Makes repeated calls harmless: after the first join the thread is no longer joinable.
        // After the join the tested mutex is no longer held by this object.
        if (_thread.joinable())
            _thread.join();
    }
    // Meaningful after release(): true when the holder gave up waiting for it.
    bool timed_out() const { return _timed_out; }

private:
    std::mutex _state;
    std::condition_variable _cv;
    bool _release = false;
    // Written by the holder thread and read without a lock, which is sound only after the join in
    // release().
    bool _timed_out = false;
    std::thread _thread;
};

// Leaves the mutex as it found it; a true result means nobody held it at that moment.
bool is_free(std::mutex &mutex)
{
    if (!mutex.try_lock())
        return false;
    mutex.unlock();
    return true;
}

// A log record of the device layer that must come, and its level.
using Milestone = std::pair<QtMsgType, QString>;

// The first of `milestones` that the device layer did not log in this order; empty when all
// came in order.
QString first_missing(const LogCapture &log, const std::vector<Milestone> &milestones)
{
    const auto records = log.records();
    auto from = records.begin();
    for (const Milestone &milestone : milestones) {
        // Plain names, not structured bindings: clang 14 cannot capture those in a lambda.
        const QtMsgType type = milestone.first;
        const QString &text = milestone.second;
        // Each search starts from the last match, so other records may lie between two milestones,
        // but a milestone logged too early is not found.
        from = std::find_if(from, records.end(), [&](const LogRecord &r) {
            return r.category == DEVICE_LOG && r.type == type && r.message == text;
        });
        if (from == records.end())
            return text;
    }
    return {};
}

emu::DeviceSetup user_setup(int boot_mode = 3)
{
    emu::DeviceSetup setup;
    // Boot mode 3 is the default that the upgrade tests expect to find unchanged afterwards.
    setup.boot_mode = boot_mode;
    setup.image = pattern(300000, 99); // an older, larger image in sectors 6 to 8
    return setup;
}

} // namespace

// QtTest pairs slots by name: a slot ending in `_data` fills the table for the slot without that
// ending and is not run as a test itself. Renaming one of a pair without the other loses its rows.
class TestDeviceOps : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void upgrade_leaves_flash_exact_data();
    void upgrade_leaves_flash_exact();
    void upgrade_accepts_versions_data();
    void upgrade_accepts_versions();
    void upgrade_progress_data();
    void upgrade_progress();
    void upgrade_traffic_same_without_callback();
    void upgrade_logs();
    void upgrade_rejects_before_traffic_data();
    void upgrade_rejects_before_traffic();

    void reset_leaves_flash_exact_data();
    void reset_leaves_flash_exact();
    void reset_progress();
    void reset_logs();
    void reset_refuses_closed_connection_data();
    void reset_refuses_closed_connection();

    void operations_refuse_odd_cached_block1_data();
    void operations_refuse_odd_cached_block1();

    void boot_mode_changes_only_its_byte_data();
    void boot_mode_changes_only_its_byte();
    void boot_mode_rejects_before_lock_data();
    void boot_mode_rejects_before_lock();
    void boot_mode_lock_choice_data();
    void boot_mode_lock_choice();
    void boot_mode_releases_lock_data();
    void boot_mode_releases_lock();

private:
    // Held by pointer so that init() can create the directory and cleanup() can end its life
    // between two tests, while the test object itself lives for the whole run.
    std::unique_ptr<TempHome> _home;
};

void TestDeviceOps::init()
{
    // QtTest calls init() and cleanup() around each data row, not just around each test function,
    // so no row sees the device or the flash contents of another.
    emu::reset();
    _home = std::make_unique<TempHome>(); // the operations write backups under HOME
}

void TestDeviceOps::cleanup()
{
    _home.reset(); // the next test's HOME is made afresh, never over this one
}

// ---------------------------------------------------------------------------------------------
// Upgrade

void TestDeviceOps::upgrade_leaves_flash_exact_data()
{
    QTest::addColumn<int>("size");
    // The sectors the firmware erase must name, in order. The same list also tells
    // flash_after_upgrade() which part of the flash to treat as erased.
    QTest::addColumn<QList<int>>("sectors");

    // Two bytes are written in addition to the image, so even an empty image needs sector 6.
    QTest::newRow("empty image") << 0 << QList<int> { 6 };
    QTest::newRow("one chunk") << 52 << QList<int> { 6 };
    // 131069 + 2 = 131071 bytes, one short of a sector of 131072.
    QTest::newRow("tail ends sector 6 minus one") << 131069 << QList<int> { 6 };
    // 131070 + 2 = 131072 bytes fill sector 6 exactly, and sector 7 is still expected in the
    // erase.
    QTest::newRow("tail ends exactly at sector 7") << 131070 << QList<int> { 6, 7 };
    QTest::newRow("200000 bytes") << 200000 << QList<int> { 6, 7 };
    // 786430 + 2 = 786432 bytes are exactly six sectors. Unlike the row that fills one sector, no
    // further sector follows: 11 is the last one.
    QTest::newRow("largest image") << 786430 << QList<int> { 6, 7, 8, 9, 10, 11 };
}

void TestDeviceOps::upgrade_leaves_flash_exact()
{
    QFETCH(int, size);
    QFETCH(QList<int>, sectors);
    const QList<int> ver { 5, 7, 1 };
    const auto n = static_cast<std::size_t>(size);

    auto device = emu::attach(user_setup());
    VexaDevice dev;
    QVERIFY(dev.try_connect());
    // Taken after connecting, as the base from which the expected flash is computed: whatever the
    // upgrade should not touch must equal this copy.
    const Bytes before = snapshot(*device);
    const QString old_serial = dev.serial();
    // Drops the exchanges made so far, so the counts below cover the upgrade alone.
    device->clear_exchanges();

    const Bytes image = pattern(n, 7);
    dev.flash_firmware(image, { 5, 7, 1 });

    const Bytes expected = flash_after_upgrade(before, image, sectors, ver);
    const Bytes new_block1 = slice(expected, BLOCK1_ADDR, BLOCK1_BYTES);
    // Compares the whole snapshot and not just the written ranges, so a stray write or an erase of
    // a neighbouring sector fails too.
    const QString diff = flash_diff(snapshot(*device), expected);
    QVERIFY2(diff.isEmpty(), qPrintable(diff));

    // Two erases: the firmware sectors, then sector 1.
    const auto erases = of_code(device->exchanges(), CODE_ERASE);
    QCOMPARE(erases.size(), std::size_t(2));
    QCOMPARE(sectors_of(erases[0]), sectors);
    QCOMPARE(sectors_of(erases[1]), QList<int> { 1 });
    // The payload is written and read back in full, and Block 1 too.
    const auto all = device->exchanges();
    // For the 52-byte image this is 2 + 316: 54 payload bytes take two chunks, and the 16384 bytes
    // of Block 1 take 316.
    QCOMPARE(of_code(all, CODE_WRITE).size(), chunks(n + 2) + BLOCK1_CHUNKS);
    QCOMPARE(of_code(all, CODE_READ).size(), chunks(n + 2) + BLOCK1_CHUNKS);

    QCOMPARE(dev.version(), QStringLiteral("5.7.1"));
    QCOMPARE(dev.serial(), old_serial);
    // The cached copy must follow the flash, since later operations build the next Block 1 from
    // it.
    QVERIFY(dev._block1_data == new_block1);
    QCOMPARE(dev.get_pc_enum_type(), 3);

    dev.close();
    // A new object shares no cache with the first, so the version and boot mode below have to come
    // from the device.
    VexaDevice again;
    QVERIFY(again.try_connect());
    QCOMPARE(again.version(), QStringLiteral("5.7.1"));
    QCOMPARE(again.get_pc_enum_type(), 3);
}

void TestDeviceOps::upgrade_accepts_versions_data()
{
    // Wider than a byte, to match the argument of flash_firmware(), which takes long long numbers
    // and narrows them when it stores them.
    QTest::addColumn<QList<qlonglong>>("version");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QList<int>>("stored");

    QTest::newRow("lowest v2 version")
        << QList<qlonglong> { 5, 5, 0 } << "5.5.0" << QList<int> { 5, 5, 0 };
    // As text "5.10.0" sorts before "5.5.0", so a string comparison with the minimum would refuse
    // this version.
    QTest::newRow("numeric, not textual")
        << QList<qlonglong> { 5, 10, 0 } << "5.10.0" << QList<int> { 5, 10, 0 };
    QTest::newRow("largest byte values")
        << QList<qlonglong> { 255, 255, 255 } << "255.255.255" << QList<int> { 255, 255, 255 };
    // Extra numbers are dropped and are no error; too few are (see
    // upgrade_rejects_before_traffic).
    QTest::newRow("fourth number ignored")
        << QList<qlonglong> { 5, 7, 1, 9 } << "5.7.1" << QList<int> { 5, 7, 1 };
}

void TestDeviceOps::upgrade_accepts_versions()
{
    QFETCH(QList<qlonglong>, version);
    QFETCH(QString, text);
    QFETCH(QList<int>, stored);

    auto device = emu::attach(user_setup());
    VexaDevice dev;
    QVERIFY(dev.try_connect());
    const Bytes image = pattern(100, 3);
    dev.flash_firmware(image, std::vector<long long>(version.begin(), version.end()));

    QCOMPARE(dev.version(), text);
    // The three version numbers lie in bytes 1 to 3 of Block 1, one byte each. Reading them
    // straight from the emulated flash bypasses the device class.
    const Bytes ver_bytes = device->read(BLOCK1_ADDR + 1, 3);
    QCOMPARE(QList<int>(ver_bytes.begin(), ver_bytes.end()), stored);
    VexaDevice again;
    QVERIFY(again.try_connect());
    QCOMPARE(again.version(), text);
}

void TestDeviceOps::upgrade_progress_data()
{
    // With the two extra bytes the sizes give one chunk of 2 bytes, three chunks (152 bytes, the
    // last one 48 long) and twenty full chunks (1040 bytes) with no short tail.
    QTest::addColumn<int>("size");
    QTest::newRow("empty image") << 0;
    QTest::newRow("three chunks") << 150;
    QTest::newRow("twenty chunks") << 1038;
}

void TestDeviceOps::upgrade_progress()
{
    QFETCH(int, size);
    const auto n = static_cast<std::size_t>(size);
    auto device = emu::attach(user_setup());
    VexaDevice dev;
    QVERIFY(connected(dev, device));

    std::vector<Report> reports;
    // The callback notes how much traffic the device has seen at that instant, which ties each
    // report to a place between two exchanges.
    dev.flash_firmware(pattern(n, 5), { 5, 7, 1 }, [&](double p) {
        reports.push_back({ p, device->exchanges().size() });
    });

    ReportPlan plan;
    plan.fixed(0.0);
    plan.exchanges(1); // erase
    plan.fixed(0.03);
    // The 150-byte image writes 152 bytes, so its first chunk reports 0.03 + 52/152 * 0.77, about
    // 0.293.
    plan.write(n + 2, 0.03, 0.8);
    // Repeats the end value of the last chunk without traffic in between; both reports are
    // expected.
    plan.fixed(0.8);
    plan.exchanges(chunks(n + 2)); // read-back of Block 6: no reports
    plan.fixed(0.9);
    plan.exchanges(1); // erase of sector 1
    plan.write(BLOCK1_BYTES, 0.9, 0.95);
    plan.fixed(0.95);
    plan.exchanges(BLOCK1_CHUNKS); // read-back of Block 1
    plan.fixed(1.0);

    const QString problem = progress_problem(reports, plan);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    // The upgrade task's verifying phase starts at 0.85: first reached with the report of 0.9.
    const auto first_verifying = std::find_if(
        reports.begin(), reports.end(), [](const Report &r) { return r.value >= 0.85; });
    QVERIFY(first_verifying != reports.end());
    // The writing phase ends at 0.8 and the read-back that follows is silent, so no report may
    // fall between 0.8 and 0.9.
    QCOMPARE(first_verifying->value, 0.9);
}

void TestDeviceOps::upgrade_traffic_same_without_callback()
{
    const Bytes image = pattern(500, 11);
    std::vector<emu::Exchange> traffic[2];
    Bytes flash[2];
    for (int run = 0; run < 2; ++run) {
        // Both runs need the same starting flash; without this the second would begin beside, or
        // on top of, the result of the first.
        emu::reset();
        auto device = emu::attach(user_setup());
        VexaDevice dev;
        QVERIFY(connected(dev, device));
        int calls = 0;
        if (run == 0)
            dev.flash_firmware(image, { 5, 8, 0 }, [&](double) { ++calls; });
        else
            dev.flash_firmware(image, { 5, 8, 0 });
        // Guards the comparison itself: the two runs are different cases only if the callback
        // really ran in the first and not in the second.
        QCOMPARE(calls > 0, run == 0);
        traffic[run] = device->exchanges();
        flash[run] = snapshot(*device);
    }
    // Checked before the loop, which indexes both records by the length of the first.
    QCOMPARE(traffic[0].size(), traffic[1].size());
    for (std::size_t i = 0; i < traffic[0].size(); ++i) {
        QCOMPARE(traffic[1][i].code, traffic[0][i].code);
        QCOMPARE(traffic[1][i].addr, traffic[0][i].addr);
        QCOMPARE(traffic[1][i].len, traffic[0][i].len);
        // Contents are compared as well as addresses and lengths, so a changed payload byte is
        // caught even where the shape of the traffic is the same.
        QVERIFY(traffic[1][i].data == traffic[0][i].data);
    }
    QVERIFY(flash[0] == flash[1]);
}

void TestDeviceOps::upgrade_logs()
{
    emu::attach(user_setup());
    VexaDevice dev;
    QVERIFY(dev.try_connect());
    // Starts after connecting, so records logged by try_connect() cannot satisfy a milestone or
    // break the level check below.
    vexa::test::LogCapture log;
    // 131070 bytes plus two make the 131072 that the first milestone names, with sectors 6 and 7.
    dev.flash_firmware(pattern(131070, 2), { 5, 7, 1 });

    const std::vector<Milestone> milestones = {
        { QtInfoMsg, QStringLiteral("擦除扇区: [6, 7]（固件大小: 131072 bytes）") },
        { QtDebugMsg, QStringLiteral("读回 Block 6 校验...") },
        { QtDebugMsg, QStringLiteral("写回 Block 1...") },
        { QtDebugMsg, QStringLiteral("读回 Block 1 校验...") },
        { QtInfoMsg, QStringLiteral("固件升级完成: v5.7.1") },
    };
    const QString missing = first_missing(log, milestones);
    QVERIFY2(missing.isEmpty(), qPrintable(QStringLiteral("missing or out of order: ") + missing));
    // Nothing above info level on success.
    for (const auto &r : log.records())
        QVERIFY2(r.type == QtDebugMsg || r.type == QtInfoMsg, qPrintable(r.message));
}

void TestDeviceOps::upgrade_rejects_before_traffic_data()
{
    QTest::addColumn<int>("state"); // 0 never connected, 1 open, 2 closed after connecting
    QTest::addColumn<QList<qlonglong>>("version");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("text");

    const QString below = QStringLiteral("目标固件版本 5.4.99 < 5.5.0，本工具仅支持 v2 布局");
    const QString closed = QStringLiteral("设备未连接，请先调用 try_connect()");
    const QString two = QStringLiteral("version 需要三个数字（主.次.修订），实收 2 个");
    // Several rows break two rules at once, and the expected text shows which check comes first.
    // The count of numbers and the minimum version are checked before the connection, and the
    // connection before the range of each number.
    QTest::newRow("below 5.5.0") << 1 << QList<qlonglong> { 5, 4, 99 } << 100 << int(FlashFailure)
                                 << below;
    QTest::newRow("below 5.5.0, never connected")
        << 0 << QList<qlonglong> { 5, 4, 99 } << 100 << int(FlashFailure) << below;
    QTest::newRow("below 5.5.0, closed")
        << 2 << QList<qlonglong> { 5, 4, 99 } << 100 << int(FlashFailure) << below;
    // The comparison goes from the major number down: 4 is below 5, whatever the other two hold.
    QTest::newRow("major below, minor large")
        << 1 << QList<qlonglong> { 4, 99, 99 } << 100 << int(FlashFailure)
        << QStringLiteral("目标固件版本 4.99.99 < 5.5.0，本工具仅支持 v2 布局");
    QTest::newRow("below 5.5.0 beats the size check")
        << 1 << QList<qlonglong> { 5, 4, 99 } << 786431 << int(FlashFailure) << below;
    QTest::newRow("two numbers") << 1 << QList<qlonglong> { 5, 6 } << 100 << int(ArgumentFailure)
                                 << two;
    QTest::newRow("two numbers, never connected")
        << 0 << QList<qlonglong> { 5, 6 } << 100 << int(ArgumentFailure) << two;
    QTest::newRow("no numbers") << 1 << QList<qlonglong> {} << 100 << int(ArgumentFailure)
                                << QStringLiteral("version 需要三个数字（主.次.修订），实收 0 个");
    QTest::newRow("never connected")
        << 0 << QList<qlonglong> { 5, 6, 0 } << 100 << int(FlashFailure) << closed;
    QTest::newRow("closed") << 2 << QList<qlonglong> { 5, 6, 0 } << 100 << int(FlashFailure)
                            << closed;
    // 5.256.0 passes the minimum version, so the closed connection is what stops it here; the next
    // row shows the same version refused for its range on an open device.
    QTest::newRow("closed beats a component out of range")
        << 2 << QList<qlonglong> { 5, 256, 0 } << 100 << int(FlashFailure) << closed;
    // One above the largest byte; stored without a check it would become 0.
    QTest::newRow("component 256")
        << 1 << QList<qlonglong> { 5, 256, 0 } << 100 << int(ArgumentFailure)
        << QStringLiteral("version 分量超出范围: 256（需 0-255）");
    // 5.6 already exceeds 5.5, so the negative patch passes the minimum and has to be caught by
    // the range check.
    QTest::newRow("negative patch")
        << 1 << QList<qlonglong> { 5, 6, -1 } << 100 << int(ArgumentFailure)
        << QStringLiteral("version 分量超出范围: -1（需 0-255）");
    // 4294967301 is 2^32 + 5. Narrowed to 32 bits it would be 5 and pass as a valid major, so the
    // range must be checked on the full value.
    QTest::newRow("huge major") << 1 << QList<qlonglong> { 4294967301LL, 0, 0 } << 100
                                << int(ArgumentFailure)
                                << QStringLiteral("version 分量超出范围: 4294967301（需 0-255）");
    // 786431 + 2 bytes exceed six sectors by a single byte.
    QTest::newRow("image one byte too large")
        << 1 << QList<qlonglong> { 5, 6, 0 } << 786431 << int(FlashFailure)
        << QStringLiteral("固件过大: 786431 字节 > 786430 字节");
    // 917504 bytes are seven full sectors of 131072, a size that would run past sector 11.
    QTest::newRow("image of seven sectors")
        << 1 << QList<qlonglong> { 5, 6, 0 } << 917504 << int(FlashFailure)
        << QStringLiteral("固件过大: 917504 字节 > 786430 字节");
}

void TestDeviceOps::upgrade_rejects_before_traffic()
{
    QFETCH(int, state);
    QFETCH(QList<qlonglong>, version);
    QFETCH(int, size);
    QFETCH(int, kind);
    QFETCH(QString, text);

    auto device = emu::attach(user_setup());
    VexaDevice dev;
    if (state > 0)
        QVERIFY(dev.try_connect());
    // States 1 and 2 both connect first; state 2 thus has a filled cache but no open connection,
    // unlike state 0.
    if (state == 2)
        dev.close();
    const Bytes before = snapshot(*device);
    // Read after the close, so the check below concerns what the refused call did and not what
    // close() did.
    const Bytes cached = dev._block1_data;
    const QString cached_version = dev.version();
    device->clear_exchanges();

    int reports = 0;
    const Outcome outcome = outcome_of([&] {
        dev.flash_firmware(pattern(static_cast<std::size_t>(size), 1),
            std::vector<long long>(version.begin(), version.end()), [&](double) { ++reports; });
    });
    QCOMPARE(outcome.kind, kind);
    QCOMPARE(outcome.text, text);
    QVERIFY(device->exchanges().empty());
    // Not even the opening 0.0 may be reported: a refused upgrade has not started.
    QCOMPARE(reports, 0);
    QVERIFY(snapshot(*device) == before);
    QVERIFY(dev._block1_data == cached);
    QCOMPARE(dev.version(), cached_version);
}

// ---------------------------------------------------------------------------------------------
// Data reset

void TestDeviceOps::reset_leaves_flash_exact_data()
{
    QTest::addColumn<int>("boot_mode");
    // Both modes are nonzero, so the return to 0 after the reset is a visible change.
    QTest::newRow("boot mode 3") << 3;
    QTest::newRow("boot mode 5") << 5;
    // A Block 1 without a valid firmware_info is refused (tst_block1_safety).
}

void TestDeviceOps::reset_leaves_flash_exact()
{
    QFETCH(int, boot_mode);
    auto device = emu::attach(user_setup(boot_mode));
    VexaDevice dev;
    QVERIFY(dev.try_connect());
    QCOMPARE(dev.get_pc_enum_type(), boot_mode);
    const QString version = dev.version();
    QVERIFY(!version.isEmpty());
    const Bytes before = snapshot(*device);
    device->clear_exchanges();

    dev.delete_data();

    const Bytes expected = flash_after_reset(before);
    const Bytes new_block1 = slice(expected, BLOCK1_ADDR, BLOCK1_BYTES);
    const QString diff = flash_diff(snapshot(*device), expected);
    QVERIFY2(diff.isEmpty(), qPrintable(diff));

    const auto all = device->exchanges();
    const auto erases = of_code(all, CODE_ERASE);
    QCOMPARE(erases.size(), std::size_t(1));
    // The outer parentheses keep the commas of the list from splitting the macro's arguments.
    QCOMPARE(sectors_of(erases[0]), (QList<int> { 1, 2, 4, 5 }));
    // The six extra chunks are three blank blocks of 66 bytes, each sent as 52 + 14.
    QCOMPARE(of_code(all, CODE_WRITE).size(), BLOCK1_CHUNKS + 6);
    QCOMPARE(of_code(all, CODE_READ).size(), BLOCK1_CHUNKS); // Block 1 only

    QVERIFY(dev._block1_data == new_block1);
    // The reset puts the boot mode back to 0 but keeps the version, which also lives in Block 1:
    // the block is rewritten with changes, not blanked.
    QCOMPARE(dev.get_pc_enum_type(), 0);
    QCOMPARE(dev.version(), version);

    dev.close();
    VexaDevice again;
    QVERIFY(again.try_connect());
    QCOMPARE(again.version(), version);
    QCOMPARE(again.get_pc_enum_type(), 0);
}

void TestDeviceOps::reset_progress()
{
    auto device = emu::attach(user_setup());
    VexaDevice dev;
    QVERIFY(connected(dev, device));

    std::vector<Report> reports;
    dev.delete_data([&](double p) { reports.push_back({ p, device->exchanges().size() }); });

    ReportPlan plan;
    plan.fixed(0.0);
    plan.exchanges(1); // one erase of four sectors
    plan.fixed(0.2);
    // Block 1 is written before the three blank blocks, one report for each of its 316 chunks.
    plan.write(BLOCK1_BYTES, 0.2, 0.5);
    plan.fixed(0.5);
    // From here each 66-byte block advances the progress by 0.15, in two unequal steps.
    plan.write(66, 0.5, 0.65);
    plan.fixed(0.65);
    plan.write(66, 0.65, 0.8);
    plan.fixed(0.8);
    plan.write(66, 0.8, 0.95);
    plan.fixed(0.95);
    plan.exchanges(BLOCK1_CHUNKS); // read-back of Block 1
    plan.fixed(1.0);

    const QString problem = progress_problem(reports, plan);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    // Each blank block takes two chunks of 52 and 14 bytes.
    const auto after_half = std::find_if(
        reports.begin(), reports.end(), [](const Report &r) { return r.value > 0.5; });
    QVERIFY(after_half != reports.end());
    // 0.5 + 52/66 * 0.15 is about 0.618. An even split by chunks would give 0.575 and fail.
    QVERIFY(std::abs(after_half->value - (0.5 + 52.0 / 66.0 * 0.15)) < 1e-12);
}

void TestDeviceOps::reset_logs()
{
    emu::attach(user_setup());
    VexaDevice dev;
    QVERIFY(dev.try_connect());
    vexa::test::LogCapture log;
    dev.delete_data();

    const std::vector<Milestone> milestones = {
        { QtDebugMsg, QStringLiteral("擦除扇区 1, 2, 4, 5...") },
        { QtDebugMsg, QStringLiteral("读回 Block 1 校验...") },
        { QtInfoMsg, QStringLiteral("删除数据完成") },
    };
    const QString missing = first_missing(log, milestones);
    QVERIFY2(missing.isEmpty(), qPrintable(QStringLiteral("missing or out of order: ") + missing));
}

void TestDeviceOps::reset_refuses_closed_connection_data()
{
    QTest::addColumn<bool>("connect_first");
    QTest::newRow("never connected") << false;
    QTest::newRow("closed after connecting") << true;
}

void TestDeviceOps::reset_refuses_closed_connection()
{
    QFETCH(bool, connect_first);
    // A device is attached in both rows, so the refusal comes from the missing connection and not
    // from missing hardware.
    auto device = emu::attach(user_setup());
    VexaDevice dev;
    if (connect_first) {
        QVERIFY(dev.try_connect());
        dev.close();
    }
    const Bytes cached = dev._block1_data;
    const Bytes before = snapshot(*device);
    device->clear_exchanges();
    int reports = 0;
    const Outcome outcome = outcome_of([&] { dev.delete_data([&](double) { ++reports; }); });
    QCOMPARE(outcome.kind, int(FlashFailure));
    QCOMPARE(outcome.text, QStringLiteral("设备未连接，请先调用 try_connect()"));
    // The check comes before the first report, as in the upgrade.
    QCOMPARE(reports, 0);
    QVERIFY(device->exchanges().empty());
    QVERIFY(snapshot(*device) == before);
    QVERIFY(dev._block1_data == cached);
}

// A cached Block 1 of the wrong length cannot be carried over byte for byte: every operation
// that writes Block 1 refuses it before erasing anything.
void TestDeviceOps::operations_refuse_odd_cached_block1_data()
{
    QTest::addColumn<int>("operation"); // 0 upgrade, 1 reset, 2 boot mode
    QTest::addColumn<int>("length");
    // The lengths include one byte too few and one too many, so neither a plain minimum nor a
    // plain maximum would pass all the rows.
    QTest::newRow("upgrade, short") << 0 << 100;
    QTest::newRow("reset, short") << 1 << 16383;
    QTest::newRow("boot mode, long") << 2 << 16385;
    QTest::newRow("boot mode, empty") << 2 << 0;
}

void TestDeviceOps::operations_refuse_odd_cached_block1()
{
    QFETCH(int, operation);
    QFETCH(int, length);
    auto device = emu::attach(user_setup());
    VexaDevice dev;
    QVERIFY(dev.try_connect());
    // Changes the cache behind the back of an open, working connection, so the length is all that
    // is wrong.
    dev._block1_data.resize(static_cast<std::size_t>(length));
    const Bytes before = snapshot(*device);
    device->clear_exchanges();

    const Outcome outcome = outcome_of([&] {
        switch (operation) {
        case 0:
            dev.flash_firmware(pattern(100, 1), { 5, 7, 0 });
            break;
        case 1:
            dev.delete_data();
            break;
        default:
            dev.set_pc_enum_type(1);
            break;
        }
    });
    QCOMPARE(outcome.kind, int(FlashFailure));
    QCOMPARE(outcome.text,
        QStringLiteral("缓存的 Block 1 长度异常: %1 字节（应为 16384 字节）").arg(length));
    QVERIFY(device->exchanges().empty());
    QVERIFY(snapshot(*device) == before);
    // The refusal leaves the odd cache as it is: it is neither cut, padded nor read again from the
    // device.
    QCOMPARE(dev._block1_data.size(), std::size_t(length));
}

// ---------------------------------------------------------------------------------------------
// Boot mode

void TestDeviceOps::boot_mode_changes_only_its_byte_data()
{
    QTest::addColumn<int>("stored");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("label");

    // Indexed by mode, so the order is part of the test: the log record must name the label at
    // that position.
    const char *labels[] = { "Auto", "PS4(PC)", "XB360(PC)", "SWITCH", "PS5(T7)", "PS5(Tandro)" };
    for (int mode = 0; mode < 6; ++mode)
        QTest::addRow("mode %d", mode)
            << (mode + 1) % 6 << mode << QString::fromLatin1(labels[mode]);
    // An unchanged mode is still erased and written in full; the traffic checks below apply to
    // this row as well.
    QTest::newRow("same mode rewritten") << 4 << 4 << "PS5(T7)";
    // A Block 1 without its markers is incomplete and refused (tst_block1_safety).
}

void TestDeviceOps::boot_mode_changes_only_its_byte()
{
    QFETCH(int, stored);
    QFETCH(int, mode);
    QFETCH(QString, label);

    auto device = emu::attach(user_setup(stored));
    VexaDevice dev;
    QVERIFY(dev.try_connect());
    QCOMPARE(dev.get_pc_enum_type(), stored);
    const Bytes before = snapshot(*device);
    const QString version = dev.version();
    device->clear_exchanges();

    vexa::test::LogCapture log;
    dev.set_pc_enum_type(mode);

    const Bytes expected = flash_after_boot_mode(before, mode);
    const Bytes b1 = slice(expected, BLOCK1_ADDR, BLOCK1_BYTES);
    const QString diff = flash_diff(snapshot(*device), expected);
    QVERIFY2(diff.isEmpty(), qPrintable(diff));

    // One erase of sector 1, then Block 1 in 316 chunks; nothing is read back.
    const auto all = device->exchanges();
    // 317 exchanges in total, so any read or extra erase would show up here even before the codes
    // are checked.
    QCOMPARE(all.size(), 1 + BLOCK1_CHUNKS);
    QCOMPARE(all[0].code, CODE_ERASE);
    QCOMPARE(sectors_of(all[0]), QList<int> { 1 });
    QCOMPARE(of_code(all, CODE_WRITE).size(), BLOCK1_CHUNKS);

    QCOMPARE(dev.get_pc_enum_type(), mode);
    QVERIFY(dev._block1_data == b1);
    QCOMPARE(dev.version(), version);
    QVERIFY(log.contains(DEVICE_LOG, QtInfoMsg,
        QStringLiteral("pc_enum_dev_type 已更新为 %1 (%2)").arg(mode).arg(label)));
}

void TestDeviceOps::boot_mode_rejects_before_lock_data()
{
    QTest::addColumn<int>("state"); // 0 never connected, 1 open, 2 closed after connecting
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("lock_at_construction");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("text");

    // Each case runs with the lock given either way, since both routes must leave it alone until
    // the arguments and the connection have passed.
    for (bool at_construction : { false, true }) {
        const char *where = at_construction ? "constructor lock" : "call lock";
        QTest::addRow("mode 6, %s", where) << 1 << 6 << at_construction << int(ArgumentFailure)
                                           << QStringLiteral("mode 超出范围: 6（需 0-5）");
        QTest::addRow("mode -1, %s", where) << 1 << -1 << at_construction << int(ArgumentFailure)
                                            << QStringLiteral("mode 超出范围: -1（需 0-5）");
        // Far from the limit of 5, to show that the check does not narrow the value first.
        QTest::addRow("largest int, %s", where)
            << 1 << std::numeric_limits<int>::max() << at_construction << int(ArgumentFailure)
            << QStringLiteral("mode 超出范围: 2147483647（需 0-5）");
        // Both the mode and the connection are wrong, and the connection wins. In the upgrade a
        // version below the minimum wins over the connection instead.
        QTest::addRow("never connected, mode 6, %s", where)
            << 0 << 6 << at_construction << int(FlashFailure) << QStringLiteral("设备未连接");
        QTest::addRow("closed, mode 2, %s", where)
            << 2 << 2 << at_construction << int(FlashFailure) << QStringLiteral("设备未连接");
    }
}

void TestDeviceOps::boot_mode_rejects_before_lock()
{
    QFETCH(int, state);
    QFETCH(int, mode);
    QFETCH(bool, lock_at_construction);
    QFETCH(int, kind);
    QFETCH(QString, text);

    auto device = emu::attach(user_setup());
    std::mutex lock;
    // The lock goes to exactly one place: here or, further down, to the call.
    VexaDevice dev(1000, lock_at_construction ? &lock : nullptr);
    if (state > 0)
        QVERIFY(dev.try_connect());
    if (state == 2)
        dev.close();
    const Bytes cached = dev._block1_data;
    device->clear_exchanges();

    // Another thread holds the lock: an operation that took it would wait here.
    LockHolder holder(lock);
    const Outcome outcome
        = outcome_of([&] { dev.set_pc_enum_type(mode, lock_at_construction ? nullptr : &lock); });
    // Joins the holder thread, which timed_out() and is_free() below both depend on.
    holder.release();
    // If the call had waited, the holder would have kept the lock until its deadline and set this
    // flag. The test then fails with a clear message instead of hanging.
    QVERIFY2(!holder.timed_out(), "the rejected call waited for the lock");
    QCOMPARE(outcome.kind, kind);
    QCOMPARE(outcome.text, text);
    QVERIFY(device->exchanges().empty());
    QVERIFY(dev._block1_data == cached);
    QVERIFY(is_free(lock));
}

void TestDeviceOps::boot_mode_lock_choice_data()
{
    // Locks: 0 none, 1 the lock "a" that another thread holds, 2 a lock "b".
    QTest::addColumn<int>("at_construction");
    QTest::addColumn<int>("in_call");
    QTest::addColumn<bool>("waits");

    QTest::newRow("lock handed to the call") << 0 << 1 << true;
    QTest::newRow("lock handed at construction") << 1 << 0 << true;
    // The held lock goes to the call and a free one to the constructor: waiting proves that the
    // call's choice counts.
    QTest::newRow("call's lock wins over construction's") << 2 << 1 << true;
    // The mirror case: the constructor's lock is held, yet the write must go through because the
    // call brings a free one.
    QTest::newRow("call's free lock wins over a held one") << 1 << 2 << false;
    QTest::newRow("no lock at all") << 0 << 0 << false;
}

void TestDeviceOps::boot_mode_lock_choice()
{
    QFETCH(int, at_construction);
    QFETCH(int, in_call);
    QFETCH(bool, waits);

    // Starts from mode 0, so the 2 checked at the end can only come from this write.
    auto device = emu::attach(user_setup(0));
    std::mutex a;
    std::mutex b;
    // Indexed by the numbers in the table; 0 hands over no lock at all.
    std::mutex *locks[] = { nullptr, &a, &b };
    VexaDevice dev(1000, locks[at_construction]);
    QVERIFY(connected(dev, device));

    LockHolder holds_a(a);
    // Runs on its own thread, because in the waiting rows the call blocks until this thread
    // releases the lock. On an early return `write` is destroyed before `holds_a`, and its
    // destructor waits for the operation; the holder's deadline is what ends that wait.
    auto write = std::async(std::launch::async, [&] { dev.set_pc_enum_type(2, locks[in_call]); });
    if (waits) {
        QCOMPARE(write.wait_for(LOCK_WAIT_PROBE), std::future_status::timeout);
        // A timeout alone could mean a slow write. No exchange at all shows that the operation
        // stopped before its first request.
        QVERIFY2(device->exchanges().empty(), "the write did not wait for the held lock");
        holds_a.release();
    }
    QCOMPARE(write.wait_for(OPERATION_DEADLINE), std::future_status::ready);
    // Rethrows whatever the operation threw on its thread; without it a failure would go unseen.
    write.get();
    // In the rows that do not wait, the lock was held until here, so the write finished beside it.
    // In the others this second call does nothing.
    holds_a.release();
    QVERIFY(!holds_a.timed_out());

    QCOMPARE(dev.get_pc_enum_type(), 2);
    // Byte 130 of Block 1 holds the boot mode; read from the emulated flash, not from the device's
    // cache.
    QCOMPARE(device->read(BLOCK1_ADDR + 130, 1), Bytes { 2 });
    QVERIFY(is_free(a));
    QVERIFY(is_free(b));
}

void TestDeviceOps::boot_mode_releases_lock_data()
{
    QTest::addColumn<bool>("lock_at_construction");
    QTest::addColumn<int>("fault"); // -1 none, else an emu::FaultKind
    QTest::addColumn<std::uint32_t>("code");
    // Counts matching exchanges from 0: 315 is the last of the 316 chunks of Block 1.
    QTest::addColumn<int>("nth");
    QTest::addColumn<int>("kind");

    for (bool at_construction : { false, true }) {
        const char *where = at_construction ? "constructor lock" : "call lock";
        QTest::addRow("success, %s", where) << at_construction << -1 << 0u << 0 << int(NoFailure);
        QTest::addRow("erase refused, %s", where)
            << at_construction << int(emu::FaultKind::WrongCode) << CODE_ERASE << 0
            << int(FlashFailure);
        QTest::addRow("write fails midway, %s", where)
            << at_construction << int(emu::FaultKind::WriteError) << CODE_WRITE << 100
            << int(FlashFailure);
        QTest::addRow("last chunk unanswered, %s", where)
            << at_construction << int(emu::FaultKind::NoReply) << CODE_WRITE << 315
            << int(FlashFailure);
        // The one fault here that is expected as a HidFailure and not a FlashFailure, so the lock
        // is tested against both kinds of error.
        QTest::addRow("read error, %s", where) << at_construction << int(emu::FaultKind::ReadError)
                                               << CODE_WRITE << 7 << int(HidFailure);
    }
}

void TestDeviceOps::boot_mode_releases_lock()
{
    QFETCH(bool, lock_at_construction);
    QFETCH(int, fault);
    QFETCH(std::uint32_t, code);
    QFETCH(int, nth);
    QFETCH(int, kind);

    auto device = emu::attach(user_setup(1));
    std::mutex lock;
    VexaDevice dev(1000, lock_at_construction ? &lock : nullptr);
    QVERIFY(dev.try_connect());
    // Injected after connecting, so that the fault cannot disturb try_connect().
    if (fault >= 0)
        device->inject({ static_cast<emu::FaultKind>(fault), code, nth, 0x5A, 0 });

    const Outcome outcome
        = outcome_of([&] { dev.set_pc_enum_type(4, lock_at_construction ? nullptr : &lock); });
    QCOMPARE(outcome.kind, kind);
    // The erase may already have happened when a fault strikes, but the lock must be free on every
    // way out, or the next user of the device would block for good.
    QVERIFY(is_free(lock));
    // The cache takes the new mode on success only. After a failure it still holds the old mode 1,
    // even if sector 1 has been erased by then.
    QCOMPARE(dev.get_pc_enum_type(), kind == NoFailure ? 4 : 1);
}

// Runs without a GUI application, so no display is needed. The include after it brings in the
// meta-object code, which is needed because the Q_OBJECT class is defined in this source file and
// not in a header.
QTEST_GUILESS_MAIN(TestDeviceOps)
#include "tst_device_ops.moc"
