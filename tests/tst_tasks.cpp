// The background tasks on their real threads against the device emulator, in a temporary
// HOME: the signal sequence of every outcome, where in that sequence the device access lock is
// held and the device is open, what ends up on the emulated flash, the error records, and that
// a failed run never reaches a success handler.

#include "cloud/test_cloud_server.h"
#include "core/cloud/cloud_sync.h"
#include "core/cloud/ebf.h"
#include "core/device/flash_map.h"
#include "core/device/hid_protocol.h"
#include "core/device/vexa_device.h"
#include "core/local/settings.h"
#include "core/operations.h"
#include "emulator/emulator.h"
#include "support/test_support.h"
#include "ui/main_window.h" // phase_key
#include "ui/tasks.h"
#include "ui/usb_monitor.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QObject>
#include <QScopeGuard>
#include <QSemaphore>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace vexa;
using vexa::test::firmware_entry;
using vexa::test::make_image;
namespace emu = vexa::emu;

namespace {

// Upper bound in milliseconds for waits on task threads, so that a task that hangs fails a check
// instead of blocking the test program for good. It is not an expected duration.
constexpr int WAIT_MS = 20000;
// Logging category under which the tasks' error records are looked up by critical_records().
const QString MAIN_WINDOW = QStringLiteral("ui.main_window");
// The failure reasons are compared character for character. For a failed download the tests expect
// this text followed by the client's own explanation in brackets.
const QString REASON_DOWNLOAD = QStringLiteral("固件下载失败或 MD5 不匹配");
const QString REASON_CONNECT = QStringLiteral("设备连接失败");
// Must stay equal to the default key in make_entry(). The default stem of cache_image() is the
// file name of this key without its ".bin".
const QString KEY = QStringLiteral("firmware/Vexa_v5.7.0.bin");
// Nothing listens there: every request is refused at once.
const QString DEAD_URL = QStringLiteral("https://127.0.0.1:1/");

// Whether another thread holds a device's lock (a thread must not try_lock a mutex it holds
// itself).
bool held_elsewhere(DeviceLocks &locks)
{
    // The lock is probed from a fresh thread because the caller is often the worker that holds it.
    // std::launch::async is needed: a deferred call would run inside get(), on the calling thread.
    // get() blocks until the answer is there, so the task cannot move on while its state is being
    // sampled.
    return std::async(std::launch::async, [&locks] { return locks.any_held(); }).get();
}

// One signal together with the state of the lock and the device at the moment it was sent. The
// tests use that state to prove the order "close the device, release the lock, report the result".
struct Event
{
    // The kind decides which other members carry a meaning: value belongs to progress, failure to
    // failed, and text stays empty for progress and for a finished signal without arguments.
    QString kind; // phase, progress, finished, failed
    QString text; // phase key, reason, or "old|new"
    double value = 0.0;
    bool lock_held = false;
    int open_handles = 0;
    FailureKind failure = FailureKind::unexpected; // of a failed event
};

// Records every signal of a task on the task's own thread, as it is sent, together with the
// state of the lock and the device at that moment.
class Trace
{
public:
    // The device may be null for tests that attach none; open_handles is then recorded as 0. The
    // lock is kept by reference, so it must outlive the trace.
    Trace(DeviceLocks &lock, std::shared_ptr<emu::Device> device)
        : _lock(lock)
        , _device(std::move(device))
    { }
    // Called on the thread that emits the signal, through the direct connections made in watch().
    // The task stands still until this returns, which is what makes the sampled state belong to
    // the signal.
    void add(const QString &kind, const QString &text = {}, double value = 0.0)
    {
        // The snapshot is taken before the mutex is locked, so the extra thread started by
        // held_elsewhere() never runs while _mutex is held.
        Event e { kind, text, value, held_elsewhere(_lock), _device ? _device->open_handles() : 0 };
        QMutexLocker guard(&_mutex);
        _events.push_back(e);
    }
    void add_failure(const QString &reason, FailureKind kind)
    {
        // add() locks _mutex itself and a QMutex is not recursive, so the guard below may only be
        // taken after add() has returned.
        add("failed", reason);
        QMutexLocker guard(&_mutex);
        _events.back().failure = kind;
    }
    // Returns a copy, so callers can walk the events without holding the mutex. An element to be
    // kept must be copied out too: a reference into the returned temporary would dangle.
    std::vector<Event> events() const
    {
        QMutexLocker guard(&_mutex);
        return _events;
    }
    // The events without progress, as "kind:text".
    QStringList outline() const
    {
        // Leaving out progress reduces a run to its phases and its result, short enough to compare
        // as a whole list. A successful reset, for example, gives "phase:label.deleting" and then
        // "finished:", with nothing after the colon because that signal has no arguments.
        QStringList out;
        for (const Event &e : events())
            if (e.kind != QLatin1String("progress"))
                out << e.kind + QLatin1Char(':') + e.text;
        return out;
    }
    std::vector<double> progress() const
    {
        std::vector<double> out;
        for (const Event &e : events())
            if (e.kind == QLatin1String("progress"))
                out.push_back(e.value);
        return out;
    }

    // The worker object lives in the thread that created it, while its signals come from the
    // thread it runs. An automatic connection would therefore be queued, and the lock and device
    // would be sampled too late. Qt::DirectConnection runs the lambda inside the emit. The lambdas
    // capture this, so the trace has to exist for as long as the worker can send.
    void watch(FlashWorker &w)
    {
        QObject::connect(
            &w, &FlashWorker::phase_changed, &w,
            [this](progress::Phase p) { add("phase", QString::fromLatin1(phase_key(p))); },
            Qt::DirectConnection);
        QObject::connect(
            &w, &FlashWorker::progress, &w, [this](double v) { add("progress", {}, v); },
            Qt::DirectConnection);
        QObject::connect(
            &w, &FlashWorker::finished, &w,
            [this](QString o, QString n) { add("finished", o + QLatin1Char('|') + n); },
            Qt::DirectConnection);
        QObject::connect(
            &w, &FlashWorker::failed, &w, [this](QString r, FailureKind k) { add_failure(r, k); },
            Qt::DirectConnection);
    }
    // The same wiring as for the upgrade, except that finished carries no versions here and so
    // leaves an empty text.
    void watch(DeleteDataWorker &w)
    {
        QObject::connect(
            &w, &DeleteDataWorker::phase_changed, &w,
            [this](progress::Phase p) { add("phase", QString::fromLatin1(phase_key(p))); },
            Qt::DirectConnection);
        QObject::connect(
            &w, &DeleteDataWorker::progress, &w, [this](double v) { add("progress", {}, v); },
            Qt::DirectConnection);
        QObject::connect(
            &w, &DeleteDataWorker::finished, &w, [this] { add("finished"); }, Qt::DirectConnection);
        QObject::connect(
            &w, &DeleteDataWorker::failed, &w,
            [this](QString r, FailureKind k) { add_failure(r, k); }, Qt::DirectConnection);
    }
    // Only the two result signals are connected, so a complete boot mode run leaves a single event
    // in the trace.
    void watch(BootModeWorker &w)
    {
        QObject::connect(
            &w, &BootModeWorker::finished, &w, [this] { add("finished"); }, Qt::DirectConnection);
        QObject::connect(
            &w, &BootModeWorker::failed, &w,
            [this](QString r, FailureKind k) { add_failure(r, k); }, Qt::DirectConnection);
    }

private:
    DeviceLocks &_lock;
    // Shared with the emulator and the test; null when the test runs without a device.
    std::shared_ptr<emu::Device> _device;
    // Guards _events, which task threads append to and the test thread reads. One trace may watch
    // two workers at once, as boot_mode_waits_for_a_running_upgrade() does. It is mutable so that
    // the const readers can lock it.
    mutable QMutex _mutex;
    std::vector<Event> _events;
};

// Blocks the test thread without running its event loop. Queued slots are therefore not delivered
// during the run; they need a later QTRY_ macro or qWait(). The result is false if the task has
// not ended within WAIT_MS, and callers must check it before they read what the run left behind.
bool run_to_end(QThread &task)
{
    task.start();
    return task.wait(WAIT_MS);
}

// Progress values come out of sums and products such as 0.4 + 0.6 * 0.9, which need not equal the
// literal 0.94 bit for bit. The absolute tolerance suits values between 0 and 1.
bool fuzzy(double a, double b)
{
    return std::abs(a - b) < 1e-9;
}

bool contains_value(const std::vector<double> &values, double v)
{
    return std::any_of(values.begin(), values.end(), [v](double x) { return fuzzy(x, v); });
}

emu::Bytes to_bytes(const QByteArray &data)
{
    return emu::Bytes(data.begin(), data.end());
}

// The version is passed as JSON rather than as text so that a test can also supply a number or
// leave the member out. The entry carries the MD5 of `image`, so a run gets past the download
// phase only if the cache or the server delivers exactly these bytes.
FwEntry make_entry(const test::JsonEntry &version, const QByteArray &image,
    const QString &key = QStringLiteral("firmware/Vexa_v5.7.0.bin"))
{
    return FwEntry::from_json(firmware_entry(version, image, QString(), test::JsonEntry(), key));
}

// Worked out on each call rather than stored in a constant, because init() sets up a new home
// directory for each test.
QString cache_dir()
{
    return QDir::homePath() + QStringLiteral("/.vexatool/cache");
}

// Puts `image` into the encrypted image cache under the file name `key` maps to.
void cache_image(const QByteArray &image, const QString &stem = QStringLiteral("Vexa_v5.7.0"))
{
    // The default stem gives ".vexatool/cache/firmware/Vexa_v5.7.0.ebf", the place where the
    // client looks for the default key of make_entry(). QVERIFY returns from the enclosing
    // function, which is why this helper must return void.
    const QString dir = cache_dir() + QStringLiteral("/firmware");
    QVERIFY(QDir().mkpath(dir));
    QFile file(dir + QLatin1Char('/') + stem + QStringLiteral(".ebf"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Encrypted with the key in force now, so the settings must not change between this call and
    // the creation of the CloudSync that is to read the file. The file is flushed and closed when
    // `file` goes out of scope, before a worker is started.
    file.write(ebf::encrypt(image, Settings::get().cache_key));
}

// Unlike the images, the cached manifest is stored as plain text. With the dead addresses set by
// init(), this file is the one source a loader can get its entries from.
void write_manifest_cache(const QByteArray &text)
{
    QVERIFY(QDir().mkpath(cache_dir()));
    QFile file(cache_dir() + QStringLiteral("/manifest.json"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(text);
}

// Used in both directions: 0 proves that a command was never sent, and exactly one
// CMD_GET_SYS_RUN_STATUS proves that a single connection was made.
int count_code(const emu::Device &device, std::uint32_t code)
{
    const auto log = device.exchanges();
    return int(std::count_if(
        log.begin(), log.end(), [code](const emu::Exchange &e) { return e.code == code; }));
}

QStringList critical_records(const test::LogCapture &log)
{
    return log.messages(MAIN_WINDOW, QtCriticalMsg);
}

// The lock is free and the device closed once a run is over.
#define VERIFY_RELEASED(lock, device)                                                              \
    do {                                                                                           \
        QVERIFY(!(lock).any_held());                                                               \
        if (device)                                                                                \
            QCOMPARE((device)->open_handles(), 0);                                                 \
    } while (false)

// Counts what reaches the GUI thread's handlers, queued as the window receives it.
class Handlers : public QObject
{
    Q_OBJECT

public:
    // The workers declare their own finished signal, which hides the one of QThread, so the end of
    // the thread has to be named as QThread::finished. This object lives in the test thread, so
    // the slots are queued: the counters change only there, and only while its event loop runs.
    template<class Task> void attach(Task &task)
    {
        connect(&task, &Task::finished, this, [this] { ++success; });
        connect(&task, &Task::failed, this, [this] { ++failure; });
        connect(&task, &QThread::finished, this, [this] { ++ended; });
    }
    int success = 0;
    int failure = 0;
    // QThread::finished is sent after run() has returned, and events queued for one receiver
    // arrive in order. Once this is 1, a result signal sent during the run has already been
    // counted, so a success of 0 is final.
    int ended = 0;
};

// A local cloud that the settings point at, and a client of it that does not pause between
// attempts.
struct LocalCloud
{
    // The order of these members matters, since they are initialised in the order of declaration:
    // the server starts, then the initialiser of `running` writes its address to the settings,
    // then the client is built from those settings. With `cloud` placed earlier it would still
    // point at the dead addresses of init().
    test::TestCloudServer server;
    bool running = point_settings_at(server);
    CloudSync cloud { CloudConfig::from(Settings::get()) };

    // Without the pause between attempts a failing request does not slow the test down.
    LocalCloud() { cloud.retry_pause = 0ms; }
    static bool point_settings_at(const test::TestCloudServer &s)
    {
        // Replaces the settings made by init(). Callers still have to check `running`, because a
        // server that did not start is reported there and not by an exception.
        Settings::set(test::cloud_settings(s));
        return s.is_running();
    }
};

} // namespace

// Qt Test runs the private slots as tests; a slot ending in _data supplies the rows for the test
// of the same name. init() and cleanup() surround each row, so the rows share no home directory,
// settings or emulated devices.
class TestTasks : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        // The home directory is replaced first, so that whatever the test caches lands in the
        // temporary one.
        _home = std::make_unique<test::TempHome>();
        emu::reset();
        Settings s;
        // Both addresses refuse connections at once, so a test that does not create a LocalCloud
        // works from the cache alone or sees a network failure without waiting for a timeout.
        s.manifest_url = DEAD_URL + QStringLiteral("manifest");
        s.download_url = DEAD_URL + QStringLiteral("download");
        s.app_secret = QStringLiteral("TestSecret0123456");
        // cache_image() encrypts with this key, and a client created from the same settings
        // decrypts with it.
        s.cache_key = QByteArrayLiteral("0123456789abcdef");
        s.timeout_s = 2;
        Settings::set(s);
    }
    // Also runs after a failed test, so devices left attached by an early return do not reach the
    // next one.
    void cleanup()
    {
        emu::reset();
        _home.reset();
    }

    // ---- version numbers ----

    void parse_ver_data()
    {
        // A text that is not a plain dotted number yields the single element 0, not the parts that
        // could be read. Compared as a list, { 0 } is lower than a version whose first number is
        // above 0.
        QTest::addColumn<QString>("text");
        QTest::addColumn<QList<qlonglong>>("numbers");
        using L = QList<qlonglong>;
        QTest::newRow("v5.7.0") << "v5.7.0" << L { 5, 7, 0 };
        QTest::newRow("5.7.0") << "5.7.0" << L { 5, 7, 0 };
        // Leading small v's are dropped however often they are repeated.
        QTest::newRow("vv5.6.0") << "vv5.6.0" << L { 5, 6, 0 };
        QTest::newRow("5.7") << "5.7" << L { 5, 7 };
        QTest::newRow("5.7.0.1") << "5.7.0.1" << L { 5, 7, 0, 1 };
        QTest::newRow("5.10.300") << "5.10.300" << L { 5, 10, 300 };
        // 9223372036854775807 is the largest value of a signed 64-bit integer and must still be
        // accepted.
        QTest::newRow("largest") << "9223372036854775807.0" << L { 9223372036854775807LL, 0 };
        QTest::newRow("empty") << "" << L { 0 };
        QTest::newRow("only v") << "v" << L { 0 };
        // One bad part spoils the whole text: the result is { 0 }, not { 5, 0 } or { 5 }.
        QTest::newRow("5.x.0") << "5.x.0" << L { 0 };
        QTest::newRow("5..0") << "5..0" << L { 0 };
        QTest::newRow("trailing dot") << "5.7." << L { 0 };
        QTest::newRow("overflow") << "99999999999999999999.1.0" << L { 0 };
        // 18446744073709551617 is 2 to the power of 64 plus 1. Arithmetic that wrapped without a
        // check would turn it into 1 and accept the text as 1.0.0.
        QTest::newRow("wraps 64 bits") << "18446744073709551617.0.0" << L { 0 };
        QTest::newRow("capital V") << "V5.7.0" << L { 0 };
        QTest::newRow("blank") << " 5.7.0" << L { 0 };
        QTest::newRow("sign") << "-5.7.0" << L { 0 };
        // The first character is a full-width five, which Unicode-aware tests such as
        // QChar::isDigit() accept as a digit. The row pins down that only ASCII digits count.
        QTest::newRow("non-ASCII digit") << QStringLiteral("５.7.0") << L { 0 };
    }
    void parse_ver()
    {
        QFETCH(QString, text);
        QFETCH(QList<qlonglong>, numbers);
        const std::vector<long long> got = _parse_ver(text);
        // Copied into the list type of the column, since QCOMPARE needs both sides to have the
        // same type.
        QCOMPARE(QList<qlonglong>(got.begin(), got.end()), numbers);
    }

    // ---- manifest loader ----

    void manifest_loader_from_cache_data()
    {
        QTest::addColumn<QByteArray>("cache");
        QTest::addColumn<QStringList>("versions"); // loaded with these entries
        QTest::addColumn<int>("warnings"); // entries dropped (each with a warning of the client)

        // The version text is handed on as written: "v5.6.0" keeps its v.
        QTest::newRow("two entries")
            << QByteArray(R"({"firmware":[{"version":"5.7.0"},{"version":"v5.6.0"}],"x":1})")
            << QStringList { "5.7.0", "v5.6.0" } << 0;
        // A manifest without the key counts as an empty list and loads normally. A "firmware" of
        // the wrong type is a failure instead; see manifest_loader_failures_data().
        QTest::newRow("no firmware key") << QByteArray(R"({"other":[]})") << QStringList {} << 0;
        QTest::newRow("empty firmware") << QByteArray(R"({"firmware":[]})") << QStringList {} << 0;
        // Of the six elements, 3, "x", null and [] are not objects. That makes four warnings and
        // leaves the two objects in their original order.
        QTest::newRow("non-object elements dropped")
            << QByteArray(R"({"firmware":[3,{"version":"5.7.0"},"x",null,[],{"version":"5.8.0"}]})")
            << QStringList { "5.7.0", "5.8.0" } << 4;
        // Versions the device cannot hold (three numbers of 0 to 255) are never offered.
        QTest::newRow("versions the device cannot hold dropped")
            << QByteArray(R"({"firmware":[{"version":"300.1.2"},{"version":"5.7.9x"},)"
                          R"({"version":5},{"version":null},{},{"version":"1.2"},)"
                          R"({"version":"1.2.3.4"},{"version":"v5.7.0"},{"version":"255.0.0"}]})")
            << QStringList { "v5.7.0", "255.0.0" } << 7;
    }
    // The request to the dead address fails, the client falls back to the cached manifest, and the
    // loader reports it with its second argument true.
    void manifest_loader_from_cache()
    {
        QFETCH(QByteArray, cache);
        QFETCH(QStringList, versions);
        QFETCH(int, warnings);
        test::LogCapture log;
        write_manifest_cache(cache);
        CloudSync cloud(CloudConfig::from(Settings::get()));
        cloud.retry_pause = 0ms;

        ManifestLoader loader(&cloud);
        // QSignalSpy records on the emitting thread, so its counts are complete once the loader
        // has ended. The receiver below checks the other path, delivery through the event loop.
        QSignalSpy loaded(&loader, &ManifestLoader::loaded);
        QSignalSpy failed(&loader, &ManifestLoader::failed);
        // Delivered queued to this thread, as the window receives it.
        FwList received;
        bool received_from_cache = false;
        int deliveries = 0;
        // Declared after the variables its slot captures by reference, so it is destroyed, and
        // thereby disconnected, before they are.
        QObject receiver;
        connect(&loader, &ManifestLoader::loaded, &receiver, [&](FwList entries, bool cached) {
            received = std::move(entries);
            received_from_cache = cached;
            ++deliveries;
        });
        QVERIFY(run_to_end(loader));
        // run_to_end() does not run the event loop, so the queued delivery is still pending here;
        // QTRY_COMPARE processes events until it arrives.
        QTRY_COMPARE(deliveries, 1);

        QCOMPARE(failed.count(), 0);
        QCOMPARE(loaded.count(), 1);
        QVERIFY(received_from_cache);
        QStringList got;
        for (const FwEntry &e : received)
            got << e.version;
        QCOMPARE(got, versions);
        // The client logs one warning per dropped entry. Filtering on "not offered" keeps its
        // other warnings, such as those about the failed request, out of the count.
        const QStringList dropped = log.messages(QStringLiteral("core.cloud_sync"), QtWarningMsg)
                                        .filter(QStringLiteral("not offered"));
        QCOMPARE(dropped.size(), warnings);
        QVERIFY(critical_records(log).isEmpty());
    }

    void manifest_loader_failures_data()
    {
        QTest::addColumn<QByteArray>("cache"); // empty: no cache file
        QTest::addColumn<bool>("no_cloud");
        QTest::addColumn<bool>("error_record");

        // Having neither network nor cache is an ordinary failure and leaves no error record. The
        // remaining rows are valid JSON of the wrong shape or a missing client, which count as
        // unexpected and must be recorded.
        QTest::newRow("no manifest anywhere") << QByteArray() << false << false;
        QTest::newRow("manifest is an array") << QByteArray("[1,2]") << false << true;
        QTest::newRow("manifest is a number") << QByteArray("42") << false << true;
        QTest::newRow("firmware not an array")
            << QByteArray(R"({"firmware":{"version":"5.7.0"}})") << false << true;
        QTest::newRow("firmware is text") << QByteArray(R"({"firmware":"5.7.0"})") << false << true;
        QTest::newRow("no cloud client") << QByteArray() << true << true;
    }
    // Whatever the cause, the loader must send failed exactly once and loaded not at all; the rows
    // differ only in whether an error record is written.
    void manifest_loader_failures()
    {
        QFETCH(QByteArray, cache);
        QFETCH(bool, no_cloud);
        QFETCH(bool, error_record);
        test::LogCapture log;
        if (!cache.isEmpty())
            write_manifest_cache(cache);
        CloudSync cloud(CloudConfig::from(Settings::get()));
        cloud.retry_pause = 0ms;

        ManifestLoader loader(no_cloud ? nullptr : &cloud);
        QSignalSpy loaded(&loader, &ManifestLoader::loaded);
        QSignalSpy failed(&loader, &ManifestLoader::failed);
        QVERIFY(run_to_end(loader));

        QCOMPARE(failed.count(), 1);
        QCOMPARE(loaded.count(), 0);
        const QStringList records = critical_records(log);
        QCOMPARE(records.size(), error_record ? 1 : 0);
        if (error_record)
            QVERIFY2(
                records.front().startsWith(QStringLiteral("ManifestLoader unexpected error | ")),
                qPrintable(records.front()));
    }

    // ---- upgrade ----

    void flash_success_data()
    {
        // The two version columns differ on purpose. The finished signal repeats the text of the
        // manifest, while the device reports the three numbers it stores.
        QTest::addColumn<QString>("version"); // as written in the manifest
        QTest::addColumn<QString>("written"); // as the device then reports it
        QTest::addColumn<int>("size");

        QTest::newRow("5.7.0") << "5.7.0"
                               << "5.7.0" << 5000;
        QTest::newRow("leading v") << "v5.7.0"
                                   << "5.7.0" << 5000;
        QTest::newRow("four numbers") << "5.7.0.1"
                                      << "5.7.0" << 5000;
        // 131070 image bytes and the two tail bytes make 131072, or 0x20000, bytes to write.
        QTest::newRow("two sectors") << "5.12.3"
                                     << "5.12.3" << 131070;
    }
    void flash_success()
    {
        QFETCH(QString, version);
        QFETCH(QString, written);
        QFETCH(int, size);
        test::LogCapture log;
        const QByteArray image = make_image(size);
        // With the image in the cache the download phase succeeds although no server can be
        // reached.
        cache_image(image);
        auto device = emu::attach();
        DeviceLocks lock;
        CloudSync cloud(CloudConfig::from(Settings::get()));

        FlashWorker worker(
            &cloud, make_entry(version.toStdString(), image), QStringLiteral("5.6.0"), &lock);
        Trace trace(lock, device);
        trace.watch(worker);
        QVERIFY(run_to_end(worker));

        // Phases: download and flashing without the lock, then the device work under it.
        QStringList outline = trace.outline();
        // value() gives an empty string for a missing index, so a run that broke off early fails
        // the comparison instead of reading past the end of the list.
        QCOMPARE(outline.value(0), QStringLiteral("phase:label.downloading"));
        QCOMPARE(outline.value(1), QStringLiteral("phase:label.flashing"));
        QCOMPARE(outline.last(), QStringLiteral("finished:5.6.0|") + version);
        // The verifying phase begins once, and nothing else is sent between.
        QCOMPARE(outline.mid(2, outline.size() - 3),
            QStringList({ QStringLiteral("phase:label.verifying") }));
        QVERIFY(!outline.join(QLatin1Char(',')).contains(QStringLiteral("failed")));

        // The events have a fixed frame: 0 is the downloading phase, 1 the flashing phase, the
        // last two are the final progress and finished. Everything between them comes from the
        // work on the device.
        const std::vector<Event> events = trace.events();
        QVERIFY(!events[0].lock_held && !events[1].lock_held);
        QCOMPARE(events[1].open_handles, 0);

        // Progress 0.4 + 0.6 p while the device is open; verifying from the first report after
        // Block 6 was read back (p = 0.9), every report before it still flashing (p <= 0.8).
        bool verifying_seen = false;
        // The bound leaves out the last two events, which are sent after the release. It is
        // written as i + 2 < size() because size() - 2 would wrap around for a trace with fewer
        // than two events. It also makes events[i + 1] valid inside the loop.
        for (std::size_t i = 2; i + 2 < events.size(); ++i) {
            const Event &e = events[i];
            QVERIFY(e.lock_held);
            QCOMPARE(e.open_handles, 1);
            if (e.kind == QLatin1String("phase")) {
                QCOMPARE(e.text, QStringLiteral("label.verifying"));
                QCOMPARE(events[i + 1].kind, QStringLiteral("progress"));
                QVERIFY(fuzzy(events[i + 1].value, 0.94));
                verifying_seen = true;
                continue;
            }
            QCOMPARE(e.kind, QStringLiteral("progress"));
            // Undoes the scaling to recover the device's own fraction: 0.88 becomes 0.8 and 0.94
            // becomes 0.9. The limit 0.85 lies midway between the last flashing and the first
            // verifying value, so rounding cannot tip the comparison.
            const double p = (e.value - 0.4) / 0.6;
            // Checks both directions at once: no report of 0.85 or more before the phase change,
            // and none below it afterwards.
            QCOMPARE(verifying_seen, p >= 0.85);
        }
        QVERIFY(verifying_seen);

        const std::vector<double> values = trace.progress();
        QVERIFY(std::is_sorted(values.begin(), values.end()));
        QVERIFY(fuzzy(values.front(), 0.4)); // p = 0.0
        QVERIFY(contains_value(values, 0.418)); // p = 0.03, after the erase
        QVERIFY(contains_value(values, 0.88)); // p = 0.8, still flashing
        QVERIFY(contains_value(values, 0.94)); // p = 0.9, the first verifying report
        const auto first_verifying = std::find_if(events.begin(), events.end(),
            [](const Event &e) { return e.text == QLatin1String("label.verifying"); });
        QVERIFY(fuzzy((first_verifying + 1)->value, 0.94));

        // The end: the device's 1.0 under the lock, then release, progress(1.0), finished.
        const Event &last_device = events[events.size() - 3];
        // The device's last fraction 1.0 scales to 0.4 + 0.6 = 1.0, so the value 1.0 is sent twice
        // in a row. Only the lock and the open handle tell the two reports apart.
        QVERIFY(fuzzy(last_device.value, 1.0) && last_device.lock_held);
        const Event &final_progress = events[events.size() - 2];
        QCOMPARE(final_progress.kind, QStringLiteral("progress"));
        QVERIFY(fuzzy(final_progress.value, 1.0));
        QVERIFY(!final_progress.lock_held);
        QCOMPARE(final_progress.open_handles, 0);
        QVERIFY(!events.back().lock_held);
        VERIFY_RELEASED(lock, device);

        // The device holds the image and its tail, and reports the new version.
        emu::Bytes expected = to_bytes(image);
        // These two bytes are the tail that the upgrade appends directly behind the image.
        expected.push_back(0x55);
        expected.push_back(0xAA);
        QCOMPARE(device->read(FLASH_BLOCK6_ADDR, expected.size()), expected);
        // A new connection asks the device itself for its version, independently of what the
        // worker reported. The worker must have closed the device by now.
        VexaDevice check;
        QVERIFY(check.try_connect());
        QCOMPARE(check.version(), written);
        QVERIFY(critical_records(log).isEmpty());
    }

    void flash_image_absent_data()
    {
        QTest::addColumn<bool>("stale_cache"); // a cached image whose MD5 does not match
        QTest::addColumn<bool>("no_key"); // an entry without "downloadKey" and "md5"
        QTest::newRow("no cache, no network") << false << false;
        QTest::newRow("stale cache, no network") << true << false;
        QTest::newRow("entry without key") << false << true;
    }
    // All three rows must end in the same failure. A cached image with the wrong MD5 is not used:
    // the client turns to the network, which refuses, just as if there had been no cache.
    void flash_image_absent()
    {
        QFETCH(bool, stale_cache);
        QFETCH(bool, no_key);
        const QByteArray image = make_image(3000);
        // The other second argument gives different bytes of the same length under the same file
        // name, so only the MD5 reveals the mismatch.
        if (stale_cache)
            cache_image(make_image(3000, 99));
        auto device = emu::attach();
        DeviceLocks lock;
        CloudSync cloud(CloudConfig::from(Settings::get()));
        cloud.retry_pause = 0ms;
        test::JsonEntry published = firmware_entry("5.7.0", image, QString());
        if (no_key) {
            published.erase("downloadKey");
            published.erase("md5");
        }
        const FwEntry entry = FwEntry::from_json(published);

        FlashWorker worker(&cloud, entry, QStringLiteral("5.6.0"), &lock);
        Trace trace(lock, device);
        trace.watch(worker);
        {
            // Held throughout: a run that tried to take it could not end.
            const auto held = lock.hold(device->path());
            // `held` is released at the closing brace, because VERIFY_RELEASED below expects a
            // free lock. As the test itself holds the lock during the run, the lock_held of these
            // events says nothing about the worker and is not checked.
            QVERIFY(run_to_end(worker));
        }
        // Nothing listens at the cloud's address: the client says so.
        QCOMPARE(trace.outline(),
            (QStringList { "phase:label.downloading",
                "failed:" + REASON_DOWNLOAD
                    + " (download address: network error: Connection refused)" }));
        QCOMPARE(trace.events().back().failure, FailureKind::image_unavailable);
        QVERIFY(trace.progress().empty());
        // Not a single exchange was logged: a missing image has to be noticed before the device is
        // contacted.
        QVERIFY(device->exchanges().empty());
        QCOMPARE(device->open_handles(), 0);
        VERIFY_RELEASED(lock, device);
    }

    void flash_connection_failure_data()
    {
        QTest::addColumn<bool>("attached");
        QTest::newRow("no device") << false;
        QTest::newRow("device not running") << true;
    }
    void flash_connection_failure()
    {
        QFETCH(bool, attached);
        const QByteArray image = make_image(3000);
        cache_image(image);
        // Stays null in the "no device" row; Trace and VERIFY_RELEASED both accept that.
        std::shared_ptr<emu::Device> device;
        if (attached) {
            device = emu::attach();
            // The device is present but answers the status query with a code other than the one
            // for a running device, and the worker must treat that like a missing device.
            device->set_status_code(CMD_DATA);
        }
        DeviceLocks lock;
        CloudSync cloud(CloudConfig::from(Settings::get()));

        FlashWorker worker(&cloud, make_entry("5.7.0", image), QStringLiteral("5.6.0"), &lock);
        Trace trace(lock, device);
        trace.watch(worker);
        QVERIFY(run_to_end(worker));

        // The flashing phase is announced before the connection is attempted, so it appears even
        // though no device work follows.
        QCOMPARE(trace.outline(),
            (QStringList {
                "phase:label.downloading", "phase:label.flashing", "failed:" + REASON_CONNECT }));
        // Every result comes once the device is closed and the lock released.
        const Event failed = trace.events().back();
        QCOMPARE(failed.failure, FailureKind::not_connected);
        QVERIFY(!failed.lock_held);
        QCOMPARE(failed.open_handles, 0);
        // Even the first report, 0.4, is sent only once the device is connected.
        QVERIFY(trace.progress().empty());
        VERIFY_RELEASED(lock, device);
        if (device)
            QCOMPARE(device->erase_count(), 0);
    }

    void flash_device_error_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<int>("fault"); // emu::FaultKind, or -1 for none
        // The values in a row must have exactly the type of their column, hence the 0u literals
        // and the uint() casts below.
        QTest::addColumn<uint>("code");
        QTest::addColumn<uint>("addr");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<FailureKind>("failure");
        QTest::addColumn<bool>("erased");

        // 5.4.99 lies just below the limit of 5.5.0. The refusal has to come before the erase, so
        // the old firmware stays in place.
        QTest::newRow("below the v2 layout")
            << "5.4.99" << -1 << 0u << 0u
            << QStringLiteral("目标固件版本 5.4.99 < 5.5.0，本工具仅支持 v2 布局")
            << FailureKind::version_too_old << false;
        QTest::newRow("bad echo") << "5.7.0" << int(emu::FaultKind::BadEcho)
                                  << uint(CMD_WRITE_FLASH) << 0u
                                  << QStringLiteral("WRITE_FLASH 数据校验失败 @0x8040000")
                                  << FailureKind::write_unconfirmed << true;
        // Offset 100 lies inside the 3000-byte image, so the altered byte falls into the range
        // that is compared on read-back.
        QTest::newRow("Block 6 read-back")
            << "5.7.0" << int(emu::FaultKind::ReadbackDiff) << 0u << uint(FLASH_BLOCK6_ADDR + 100)
            << QStringLiteral("Block 6 校验失败：读回数据与写入数据不一致")
            << FailureKind::write_unconfirmed << true;
        // `erased` is true although the worker sees a failure: the emulator carries out the erase
        // and only the answer is withheld. The next row behaves alike with a falsified answer.
        QTest::newRow("erase unanswered")
            << "5.7.0" << int(emu::FaultKind::NoReply) << uint(CMD_ERASE_FLASH) << 0u
            << QStringLiteral("HID read 超时") << FailureKind::no_answer << true;
        QTest::newRow("erase answered wrongly")
            << "5.7.0" << int(emu::FaultKind::WrongCode) << uint(CMD_ERASE_FLASH) << 0u
            << QStringLiteral("ERASE_FLASH 响应码异常: 期望 0x00000059, 实收 0x00000058")
            << FailureKind::bad_answer << true;
    }
    void flash_device_error()
    {
        QFETCH(QString, version);
        QFETCH(int, fault);
        QFETCH(uint, code);
        QFETCH(uint, addr);
        QFETCH(QString, reason);
        QFETCH(FailureKind, failure);
        QFETCH(bool, erased);
        test::LogCapture log;
        const QByteArray image = make_image(3000);
        cache_image(image);
        auto device = emu::attach();
        // The fourth value, 0x58, is the code that a WrongCode fault answers with; it reappears as
        // the received code in the expected reason. The address matters to the read-back fault.
        if (fault >= 0)
            device->inject({ emu::FaultKind(fault), code, 0, 0x58, addr });
        DeviceLocks lock;
        CloudSync cloud(CloudConfig::from(Settings::get()));

        FlashWorker worker(
            &cloud, make_entry(version.toStdString(), image), QStringLiteral("5.6.0"), &lock);
        Trace trace(lock, device);
        trace.watch(worker);
        QVERIFY(run_to_end(worker));

        const std::vector<Event> events = trace.events();
        QCOMPARE(events.back().kind, QStringLiteral("failed"));
        QCOMPARE(events.back().text, reason);
        QCOMPARE(events.back().failure, failure);
        // close, release, then failed.
        QVERIFY(!events.back().lock_held);
        QCOMPARE(events.back().open_handles, 0);
        QVERIFY(!trace.outline().join(',').contains(QStringLiteral("finished")));
        QVERIFY(critical_records(log).isEmpty()); // the device layer's message says it all
        // Separates refusals that leave the flash alone from failures that happen after the old
        // content is gone.
        QCOMPARE(device->erase_count() > 0, erased);
        VERIFY_RELEASED(lock, device);
    }

    // Takes the smallest image that is too large, one byte over the limit. The refusal must come
    // before the first erase or write, which the two counters and the unchanged start of Block 6
    // show.
    void flash_refuses_an_oversized_image()
    {
        test::LogCapture log;
        const QByteArray image = make_image(int(MAX_FIRMWARE_SIZE) + 1);
        cache_image(image);
        auto device = emu::attach();
        const emu::Bytes block6_before = device->read(FLASH_BLOCK6_ADDR, 64);
        DeviceLocks lock;
        CloudSync cloud(CloudConfig::from(Settings::get()));

        FlashWorker worker(&cloud, make_entry("5.7.0", image), QStringLiteral("5.6.0"), &lock);
        Trace trace(lock, device);
        trace.watch(worker);
        QVERIFY(run_to_end(worker));

        // Taken by value: events() returns a temporary, and a reference to its last element would
        // dangle after this statement.
        const Event failed = trace.events().back();
        QCOMPARE(failed.kind, QStringLiteral("failed"));
        QVERIFY(!failed.text.isEmpty());
        QVERIFY(!failed.lock_held);
        QVERIFY(critical_records(log).isEmpty()); // a device error, not an unexpected one
        QCOMPARE(device->erase_count(), 0);
        QCOMPARE(count_code(*device, CMD_WRITE_FLASH), 0);
        QCOMPARE(device->read(FLASH_BLOCK6_ADDR, 64), block6_before);
        VERIFY_RELEASED(lock, device);
    }

    void flash_unexpected_error_data()
    {
        QTest::addColumn<QString>("version_json"); // the "version" member, as JSON; "" = none
        QTest::addColumn<bool>("read_error"); // the HID layer fails mid-write
        QTest::addColumn<bool>("erased");

        // This version and the following three cannot be turned into the three numbers the device
        // stores. Unlike 5.4.99, which is a proper version and merely too old, they end as
        // unexpected errors with an error record. A ManifestLoader would have dropped such
        // entries; here they are handed to the worker directly.
        QTest::newRow("two numbers") << R"("5.7")" << false << false;
        QTest::newRow("no version") << "" << false << false;
        QTest::newRow("version is a number") << "570" << false << false;
        QTest::newRow("version not numeric") << R"("5.x.0")" << false << false;
        QTest::newRow("HID read error") << R"("5.7.0")" << true << true;
    }
    void flash_unexpected_error()
    {
        QFETCH(QString, version_json);
        QFETCH(bool, read_error);
        QFETCH(bool, erased);
        test::LogCapture log;
        const QByteArray image = make_image(3000);
        cache_image(image);
        auto device = emu::attach();
        if (read_error)
            device->inject({ emu::FaultKind::ReadError, CMD_WRITE_FLASH, 5 });
        // 3002 bytes cover the 3000 of the image and the two of its tail, the whole range a flash
        // would have changed.
        const emu::Bytes block6_before = device->read(FLASH_BLOCK6_ADDR, 3002);
        DeviceLocks lock;
        CloudSync cloud(CloudConfig::from(Settings::get()));
        // An empty column is passed on as a default JsonEntry, which stands for an entry without a
        // "version" member; other texts are parsed, so 570 arrives as a number and "5.7" as a
        // string.
        const test::JsonEntry version = version_json.isEmpty()
            ? test::JsonEntry()
            : test::JsonEntry::parse(version_json.toStdString());

        FlashWorker worker(&cloud, make_entry(version, image), QStringLiteral("5.6.0"), &lock);
        Trace trace(lock, device);
        trace.watch(worker);
        QVERIFY(run_to_end(worker));

        const Event failed = trace.events().back();
        QCOMPARE(failed.kind, QStringLiteral("failed"));
        QVERIFY(!failed.text.isEmpty());
        QVERIFY(!failed.lock_held);
        QCOMPARE(failed.open_handles, 0);
        const QStringList records = critical_records(log);
        QCOMPARE(records.size(), 1);
        QVERIFY2(records.front().startsWith(QStringLiteral("FlashWorker unexpected error | ")),
            qPrintable(records.front()));
        // The record has to contain the text shown to the user, so that a reported message can be
        // found in the log.
        QVERIFY2(records.front().contains(failed.text), qPrintable(records.front()));
        // The connection was made; nothing was erased or written unless the flash had begun.
        QCOMPARE(count_code(*device, CMD_GET_SYS_RUN_STATUS), 1);
        QCOMPARE(device->erase_count() > 0, erased);
        if (!erased)
            QCOMPARE(device->read(FLASH_BLOCK6_ADDR, 3002), block6_before);
        VERIFY_RELEASED(lock, device);
    }

    // A null client must end in a failed signal with an error record, not in a crash of the
    // thread. As the image comes first, the device is not contacted.
    void flash_without_cloud_client_fails()
    {
        test::LogCapture log;
        auto device = emu::attach();
        DeviceLocks lock;
        FlashWorker worker(nullptr, make_entry("5.7.0", make_image(100)), {}, &lock);
        Trace trace(lock, device);
        trace.watch(worker);
        QVERIFY(run_to_end(worker));
        QCOMPARE(trace.events().back().kind, QStringLiteral("failed"));
        QCOMPARE(critical_records(log).size(), 1);
        QVERIFY(device->exchanges().empty());
        VERIFY_RELEASED(lock, device);
    }

    // ---- reset ----

    void delete_success()
    {
        test::LogCapture log;
        emu::DeviceSetup setup;
        // Starts from a value other than 0, so that the final check for 0 proves the reset has
        // changed it.
        setup.boot_mode = 4;
        auto device = emu::attach(setup);
        DeviceLocks lock;

        DeleteDataWorker worker(&lock);
        Trace trace(lock, device);
        trace.watch(worker);
        QVERIFY(run_to_end(worker));

        QCOMPARE(trace.outline(), (QStringList { "phase:label.deleting", "finished:" }));
        const std::vector<Event> events = trace.events();
        QVERIFY(!events.front().lock_held); // sent before the lock is requested

        // The device's fractions unchanged while the device is open, then a final 1.0.
        const std::vector<double> values = trace.progress();
        QVERIFY(std::is_sorted(values.begin(), values.end()));
        QVERIFY(fuzzy(values.front(), 0.0));
        // The last value lies between 0.5 and 0.65, a stretch 0.15 wide: 52 of 66 parts give 0.5 +
        // 0.118 = 0.618. It shows that progress also moves inside that stretch and does not jump
        // from one end to the other.
        for (double v : { 0.2, 0.5, 0.65, 0.8, 0.95, 0.5 + 52.0 / 66.0 * 0.15 })
            QVERIFY2(contains_value(values, v), qPrintable(QString::number(v)));
        // Starts at 1 to skip the phase event and stops before the last two events, which are sent
        // after the release.
        for (std::size_t i = 1; i + 2 < events.size(); ++i) {
            QCOMPARE(events[i].kind, QStringLiteral("progress"));
            QVERIFY(events[i].lock_held);
            QCOMPARE(events[i].open_handles, 1);
        }
        const Event &final_progress = events[events.size() - 2];
        QVERIFY(fuzzy(final_progress.value, 1.0));
        // The device's own 1.0, sent while the lock is still held as the loop has checked; the
        // worker's final 1.0 follows it after the release.
        QVERIFY(fuzzy(events[events.size() - 3].value, 1.0));
        QVERIFY(!final_progress.lock_held);
        QCOMPARE(final_progress.open_handles, 0);
        QVERIFY(!events.back().lock_held);
        VERIFY_RELEASED(lock, device);

        VexaDevice check;
        // Connects afresh to read the result from the device: the version is 5.6.0 and the mode
        // has gone from 4 to 0.
        QVERIFY(check.try_connect());
        QCOMPARE(check.version(), QStringLiteral("5.6.0"));
        QCOMPARE(check.get_pc_enum_type(), 0);
        QVERIFY(critical_records(log).isEmpty());
    }

    void delete_failures_data()
    {
        QTest::addColumn<bool>("attached");
        QTest::addColumn<int>("fault"); // emu::FaultKind, -1: none, -2: not running
        QTest::addColumn<uint>("code");
        QTest::addColumn<uint>("addr");
        QTest::addColumn<QString>("reason"); // empty: unexpected error, any text
        QTest::addColumn<FailureKind>("failure");

        QTest::newRow("no device")
            << false << -1 << 0u << 0u << REASON_CONNECT << FailureKind::not_connected;
        QTest::newRow("not running")
            << true << -2 << 0u << 0u << REASON_CONNECT << FailureKind::not_connected;
        QTest::newRow("erase answered wrongly")
            << true << int(emu::FaultKind::WrongCode) << uint(CMD_ERASE_FLASH) << 0u
            << QStringLiteral("ERASE_FLASH 响应码异常: 期望 0x00000059, 实收 0x00000058")
            << FailureKind::bad_answer;
        QTest::newRow("Block 1 read-back")
            << true << int(emu::FaultKind::ReadbackDiff) << 0u << uint(FLASH_BLOCK1_ADDR + 200)
            << QStringLiteral("delete_data: Block 1 校验失败") << FailureKind::write_unconfirmed;
        // A failure of the HID layer itself counts as unexpected: its text is not fixed, so the
        // reason is left empty and an error record is required. The rows with a reason must leave
        // no record.
        QTest::newRow("HID read error")
            << true << int(emu::FaultKind::ReadError) << uint(CMD_WRITE_FLASH) << 0u << QString()
            << FailureKind::connection_lost;
    }
    void delete_failures()
    {
        QFETCH(bool, attached);
        QFETCH(int, fault);
        QFETCH(uint, code);
        QFETCH(uint, addr);
        QFETCH(QString, reason);
        QFETCH(FailureKind, failure);
        test::LogCapture log;
        std::shared_ptr<emu::Device> device;
        if (attached) {
            device = emu::attach();
            if (fault == -2)
                device->set_status_code(CMD_DATA);
        }
        DeviceLocks lock;
        DeleteDataWorker worker(&lock);
        Trace trace(lock, device);
        trace.watch(worker);
        // ReadbackDiff fires on every read of its address; arm it after the connection.
        if (fault == int(emu::FaultKind::ReadbackDiff)) {
            // The first progress report is sent once the device is open, which makes it the signal
            // to arm the fault. The connection must be direct: a queued slot would wait for the
            // event loop, which does not run before the worker has ended. `armed` belongs to the
            // lambda and keeps later reports from injecting the fault again.
            QObject::connect(
                &worker, &DeleteDataWorker::progress, &worker,
                [&, armed = false](double) mutable {
                    if (!armed)
                        device->inject({ emu::FaultKind::ReadbackDiff, 0, 0, 0, addr });
                    armed = true;
                },
                Qt::DirectConnection);
        } else if (fault >= 0) {
            device->inject({ emu::FaultKind(fault), code, 0, 0x58, addr });
        }
        QVERIFY(run_to_end(worker));

        const Event failed = trace.events().back();
        QCOMPARE(failed.kind, QStringLiteral("failed"));
        QCOMPARE(failed.failure, failure);
        QCOMPARE(trace.outline().front(), QStringLiteral("phase:label.deleting"));
        QVERIFY(!trace.outline().join(',').contains(QStringLiteral("finished")));
        // Every result comes once the device is closed and the lock released.
        QVERIFY(!failed.lock_held);
        QCOMPARE(failed.open_handles, 0);
        const QStringList records = critical_records(log);
        // An empty reason marks an unexpected error. The text is then only required to be present
        // and to reappear in the record.
        if (reason.isEmpty()) {
            QVERIFY(!failed.text.isEmpty());
            QCOMPARE(records.size(), 1);
            QVERIFY(
                records.front().startsWith(QStringLiteral("DeleteDataWorker unexpected error | ")));
            QVERIFY(records.front().contains(failed.text));
        } else {
            QCOMPARE(failed.text, reason);
            QVERIFY(records.isEmpty());
        }
        VERIFY_RELEASED(lock, device);
    }

    // ---- boot mode ----

    void boot_mode_success()
    {
        auto device = emu::attach();
        DeviceLocks lock;
        BootModeWorker worker(3, &lock);
        Trace trace(lock, device);
        trace.watch(worker);
        QVERIFY(run_to_end(worker));

        // This worker announces no phase, so its result is the whole outline.
        QCOMPARE(trace.outline(), QStringList { "finished:" });
        // close, release, finished.
        QVERIFY(!trace.events().back().lock_held);
        QCOMPARE(trace.events().back().open_handles, 0);
        VERIFY_RELEASED(lock, device);
        // The mode is a single byte inside Block 1. Changing it takes one erase, which the next
        // check limits to exactly one.
        QCOMPARE(device->read(FLASH_BLOCK1_ADDR + B1_PC_ENUM_OFF, 1), emu::Bytes { 3 });
        QCOMPARE(count_code(*device, CMD_ERASE_FLASH), 1);
    }

    void boot_mode_failures_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("fault"); // emu::FaultKind, -1: none, -2: not running
        QTest::addColumn<QString>("reason"); // empty: any text
        QTest::addColumn<FailureKind>("failure");
        QTest::addColumn<bool>("error_record");

        QTest::newRow("not running")
            << 2 << -2 << REASON_CONNECT << FailureKind::not_connected << false;
        // 6 and -1 are the nearest values outside the range 0 to 5. Both must be refused without
        // changing Block 1, which the comparison at the end of the test confirms.
        QTest::newRow("mode too large") << 6 << -1 << QStringLiteral("mode 超出范围: 6（需 0-5）")
                                        << FailureKind::unexpected << true;
        QTest::newRow("mode negative") << -1 << -1 << QStringLiteral("mode 超出范围: -1（需 0-5）")
                                       << FailureKind::unexpected << true;
        // Here a device error is recorded too, whereas the upgrade and the reset leave no record
        // for the same kind of fault. Only a failed connection goes unrecorded.
        QTest::newRow("bad echo") << 2 << int(emu::FaultKind::BadEcho)
                                  << QStringLiteral("WRITE_FLASH 数据校验失败 @0x8004000")
                                  << FailureKind::write_unconfirmed << true;
        QTest::newRow("HID read error") << 2 << int(emu::FaultKind::ReadError) << QString()
                                        << FailureKind::connection_lost << true;
    }
    void boot_mode_failures()
    {
        QFETCH(int, mode);
        QFETCH(int, fault);
        QFETCH(QString, reason);
        QFETCH(FailureKind, failure);
        QFETCH(bool, error_record);
        test::LogCapture log;
        auto device = emu::attach();
        // Keeps the whole block for comparison. In the rows without an injected fault, including
        // the device that is not running, nothing may have been written.
        const emu::Bytes block1_before = device->read(FLASH_BLOCK1_ADDR, BLOCK1_SIZE);
        if (fault == -2)
            device->set_status_code(CMD_DATA);
        else if (fault >= 0)
            device->inject({ emu::FaultKind(fault), CMD_WRITE_FLASH, 0 });
        DeviceLocks lock;
        BootModeWorker worker(mode, &lock);
        Trace trace(lock, device);
        trace.watch(worker);
        QVERIFY(run_to_end(worker));

        QCOMPARE(trace.events().size(), std::size_t(1));
        const Event failed = trace.events().back();
        QCOMPARE(failed.kind, QStringLiteral("failed"));
        QCOMPARE(failed.failure, failure);
        if (reason.isEmpty())
            QVERIFY(!failed.text.isEmpty());
        else
            QCOMPARE(failed.text, reason);
        // close, release, failed.
        QVERIFY(!failed.lock_held);
        QCOMPARE(failed.open_handles, 0);
        const QStringList records = critical_records(log);
        QCOMPARE(records.size(), error_record ? 1 : 0);
        if (error_record) {
            QVERIFY(records.front().startsWith(QStringLiteral("BootModeWorker error | ")));
            QVERIFY(records.front().contains(failed.text));
        }
        VERIFY_RELEASED(lock, device);
        if (fault < 0)
            QCOMPARE(device->read(FLASH_BLOCK1_ADDR, BLOCK1_SIZE), block1_before);
    }

    // The upgrade is halted while it holds the lock, then the boot mode task is started on the
    // same device. It must wait and do its work afterwards, because both tasks write to the same
    // flash.
    void boot_mode_waits_for_a_running_upgrade()
    {
        const QByteArray image = make_image(4000);
        cache_image(image);
        auto device = emu::attach();
        DeviceLocks lock;
        CloudSync cloud(CloudConfig::from(Settings::get()));
        FlashWorker flash(&cloud, make_entry("5.7.0", image), QStringLiteral("5.6.0"), &lock);
        BootModeWorker boot(3, &lock);
        Trace trace(lock, device);
        trace.watch(flash);
        trace.watch(boot);

        // The upgrade stops at its first progress report, holding the lock, until released.
        QSemaphore reached;
        // `reached` tells the test that the upgrade has stopped; `gate` lets it go on. Two
        // semaphores are needed because the signals go in opposite directions.
        QSemaphore gate;
        std::atomic<bool> stopped_once { false };
        QObject::connect(
            &flash, &FlashWorker::progress, &flash,
            [&](double) {
                // exchange() lets only the first report stop; later ones find true and pass, so a
                // single release of the gate is enough. The connection has to be direct for
                // acquire() to block the upgrade's own thread.
                if (!stopped_once.exchange(true)) {
                    reached.release();
                    gate.acquire();
                }
            },
            Qt::DirectConnection);
        // A failing QVERIFY returns from the test at once. Without this guard the upgrade's thread
        // would then stay blocked in gate.acquire(). In a normal run the extra release has no
        // effect, since nobody acquires the gate again.
        const auto open_gate = qScopeGuard([&] { gate.release(); });

        flash.start();
        QVERIFY(reached.tryAcquire(1, WAIT_MS));
        boot.start();
        // Gives the second task time to start and reach the lock. If it did not wait there, the
        // check below would see a second status query.
        QTest::qWait(150);
        QVERIFY(boot.isRunning());
        QCOMPARE(count_code(*device, CMD_GET_SYS_RUN_STATUS), 1); // the upgrade's connection only

        gate.release();
        QVERIFY(flash.wait(WAIT_MS));
        QVERIFY(boot.wait(WAIT_MS));

        const QStringList outline = trace.outline();
        // count() compares whole entries, so "finished:" matches only the boot mode task and not
        // the upgrade, whose entry goes on with the versions.
        QCOMPARE(outline.count(QStringLiteral("finished:")), 1);
        QCOMPARE(outline.count(QStringLiteral("finished:5.6.0|5.7.0")), 1);
        QVERIFY(!outline.join(',').contains(QStringLiteral("failed")));

        // The write came after the whole upgrade: it kept the new firmware description.
        const auto log = device->exchanges();
        // Each connection begins with a status query. The inner search finds the upgrade's, and
        // the outer one starts just behind it to find the boot mode task's. std::next() is valid
        // because the check before the gate was opened has already counted one such query.
        const auto boot_connect = std::find_if(
            std::next(std::find_if(log.begin(), log.end(),
                [](const emu::Exchange &e) { return e.code == CMD_GET_SYS_RUN_STATUS; })),
            log.end(), [](const emu::Exchange &e) { return e.code == CMD_GET_SYS_RUN_STATUS; });
        QVERIFY(boot_connect != log.end());
        // From the second connection on, no exchange touches Block 6 or anything above it, so no
        // part of the upgrade came after the boot mode task had connected.
        QVERIFY(std::none_of(boot_connect, log.end(),
            [](const emu::Exchange &e) { return e.addr >= FLASH_BLOCK6_ADDR; }));
        VERIFY_RELEASED(lock, device);
        VexaDevice check;
        QVERIFY(check.try_connect());
        // Both changes must survive together: the version of the upgrade and the mode written
        // after it.
        QCOMPARE(check.version(), QStringLiteral("5.7.0"));
        QCOMPARE(check.get_pc_enum_type(), 3);
    }

    // ---- through the local HTTPS test cloud ----

    void manifest_loader_from_the_cloud()
    {
        LocalCloud local;
        // The names bind to the members of LocalCloud in their order of declaration, so a member
        // added or moved there has to be followed here and in the other cloud tests.
        auto &[server, running, cloud] = local;
        QVERIFY2(running, qPrintable(server.error()));
        // The element 7 is not an object and is dropped, which leaves two entries. The Japanese
        // note checks that text outside ASCII arrives unchanged.
        server.set_answer(test::TEST_MANIFEST_PATH,
            test::CloudAnswer::json(R"({"firmware":[{"version":"5.7.0","info":)"
                                    R"({"ja-JP":"新機能"}},7,{"version":"5.8.0"}]})"));
        ManifestLoader loader(&cloud);
        QSignalSpy loaded(&loader, &ManifestLoader::loaded);
        QSignalSpy failed(&loader, &ManifestLoader::failed);
        QVERIFY(run_to_end(loader));

        QCOMPARE(failed.count(), 0);
        QCOMPARE(loaded.count(), 1);
        const FwList entries = loaded.front().at(0).value<FwList>();
        QCOMPARE(int(entries.size()), 2);
        QCOMPARE(entries[0].version, QStringLiteral("5.7.0"));
        QCOMPARE(entries[0].notes.at(QStringLiteral("ja-JP")), QStringLiteral("新機能"));
        QCOMPARE(entries[1].version, QStringLiteral("5.8.0"));
        // False means that the list came from the server and not from the cache.
        QCOMPARE(loaded.front().at(1).toBool(), false);
        QCOMPARE(server.count(test::TEST_MANIFEST_PATH), 1);
    }

    void flash_through_the_cloud()
    {
        LocalCloud local;
        auto &[server, running, cloud] = local;
        QVERIFY2(running, qPrintable(server.error()));
        // Nothing is put into the cache here, so the first upgrade has to fetch the image from the
        // server.
        const QByteArray image = make_image(7000, 3);
        const QString object = QStringLiteral("/oss/Vexa_v5.7.0.bin");
        server.serve_object(object, image);
        auto device = emu::attach();
        DeviceLocks lock;

        FlashWorker worker(&cloud, make_entry("v5.7.0", image), QStringLiteral("5.6.0"), &lock);
        Trace trace(lock, device);
        trace.watch(worker);
        QVERIFY(run_to_end(worker));

        QCOMPARE(trace.outline().last(), QStringLiteral("finished:5.6.0|v5.7.0"));
        QCOMPARE(server.count(object), 1);
        // The client must ask for the download address with the key of the manifest entry.
        QCOMPARE(server.requests(test::TEST_DOWNLOAD_PATH).first().key, KEY);
        emu::Bytes expected = to_bytes(image);
        expected.push_back(0x55);
        expected.push_back(0xAA);
        QCOMPARE(device->read(FLASH_BLOCK6_ADDR, expected.size()), expected);
        VERIFY_RELEASED(lock, device);

        // The image is now in the encrypted cache: a second upgrade needs no network.
        server.clear_requests();
        FlashWorker again(&cloud, make_entry("v5.7.0", image), QStringLiteral("5.7.0"), &lock);
        QSignalSpy done(&again, &FlashWorker::finished);
        QVERIFY(run_to_end(again));
        QCOMPARE(done.count(), 1);
        QVERIFY(server.requests().isEmpty());
    }

    void flash_with_a_corrupt_download_never_opens_the_device()
    {
        LocalCloud local;
        auto &[server, running, cloud] = local;
        QVERIFY2(running, qPrintable(server.error()));
        const QByteArray image = make_image(7000, 3);
        QByteArray corrupt = image;
        // Flips the lowest bit of one byte. The length stays the same, so only the MD5 can reveal
        // the damage.
        corrupt[100] = char(corrupt[100] ^ 0x01);
        const QString object = QStringLiteral("/oss/Vexa_v5.7.0.bin");
        server.serve_object(object, corrupt);
        auto device = emu::attach();
        DeviceLocks lock;

        FlashWorker worker(&cloud, make_entry("5.7.0", image), QStringLiteral("5.6.0"), &lock);
        Trace trace(lock, device);
        trace.watch(worker);
        {
            // As in flash_image_absent(), a worker that tried to take the lock would not end and
            // run_to_end() would fail.
            const auto held = lock.hold(device->path());
            QVERIFY(run_to_end(worker));
        }
        QCOMPARE(trace.outline(),
            (QStringList { "phase:label.downloading",
                "failed:" + REASON_DOWNLOAD
                    + QStringLiteral(" (image download: MD5 mismatch: expected=%1 actual=%2)")
                          .arg(ebf::md5_hex(image), ebf::md5_hex(corrupt)) }));
        // One request for the image: a download with the wrong MD5 is not tried again.
        QCOMPARE(server.count(object), 1);
        QVERIFY(device->exchanges().empty());
        VERIFY_RELEASED(lock, device);
    }

    // ---- success handlers ----

    void failed_run_never_reaches_a_success_handler()
    {
        // No device: every device task fails to connect; an absent image fails the upgrade.
        DeviceLocks lock;
        CloudSync cloud(CloudConfig::from(Settings::get()));
        cloud.retry_pause = 0ms;
        FlashWorker flash(&cloud, make_entry("5.7.0", make_image(10)), {}, &lock);
        DeleteDataWorker reset(&lock);
        BootModeWorker boot(1, &lock);
        // Each task gets its own counters, so that a success of one cannot be mistaken for that of
        // another.
        Handlers h_flash, h_reset, h_boot;
        h_flash.attach(flash);
        h_reset.attach(reset);
        h_boot.attach(boot);
        flash.start();
        reset.start();
        boot.start();
        // The three tasks run at the same time and may end in any order. For each one the end of
        // its thread is awaited first; only then are the counters final.
        for (Handlers *h : { &h_flash, &h_reset, &h_boot }) {
            QTRY_COMPARE_WITH_TIMEOUT(h->ended, 1, WAIT_MS); // the thread did end
            QCOMPARE(h->failure, 1);
            QCOMPARE(h->success, 0);
        }
    }

    void successful_run_reaches_only_the_success_handler()
    {
        const QByteArray image = make_image(1000);
        cache_image(image);
        // The returned pointer is not needed; the emulator keeps the device attached until it is
        // reset.
        emu::attach();
        DeviceLocks lock;
        CloudSync cloud(CloudConfig::from(Settings::get()));
        FlashWorker flash(&cloud, make_entry("5.7.0", image), {}, &lock);
        Handlers handlers;
        handlers.attach(flash);
        flash.start();
        QTRY_COMPARE_WITH_TIMEOUT(handlers.ended, 1, WAIT_MS);
        QCOMPARE(handlers.success, 1);
        QCOMPARE(handlers.failure, 0);
    }

    // ---- several adapters ----

    // Two adapters are written at the same time, each under its own lock, while a monitor
    // polls; each operation finds its adapter by serial although the other is busy.
    void two_adapters_are_written_side_by_side()
    {
        emu::DeviceSetup setup;
        std::vector<std::shared_ptr<emu::Device>> devices { emu::attach(setup) };
        // Only the last byte differs, so the two adapters can be told apart by their full serial
        // alone.
        setup.serial.back() = 0x0D;
        devices.push_back(emu::attach(setup));
        const QStringList serials = { "0102030405060708090A0B0C", "0102030405060708090A0B0D" };
        emu::set_latency(50us);
        DeviceLocks locks;
        USBMonitor monitor(&locks);
        // A short interval makes the monitor poll many times while both writes are running, so
        // that it competes with them for the adapters.
        monitor.poll_interval = 5ms;
        monitor.start();

        // Once open, each waits for the other to be open too: under one lock for all
        // adapters neither could be.
        std::mutex m;
        std::condition_variable cv;
        int open = 0;
        std::atomic<bool> together { true };
        ops::Listener listener;
        // Runs on the writer threads, each with its adapter open. Whoever comes first waits until
        // the second has raised the count to 2. The predicate covers spurious wake-ups as well as
        // a notification sent before the wait began. If the second adapter is not opened in time,
        // the wait runs out and `together` turns false.
        listener.connected = [&](const VexaDevice &) {
            std::unique_lock g(m);
            ++open;
            cv.notify_all();
            if (!cv.wait_for(g, std::chrono::milliseconds(WAIT_MS), [&] { return open == 2; }))
                together = false;
        };
        const std::vector<QByteArray> images = { make_image(5000, 1), make_image(7000, 2) };
        // Sized in advance so that each thread writes to an element of its own and needs no lock.
        std::vector<QString> written(2);
        {
            // The destructor of std::jthread joins, so the closing brace waits for both writers
            // before their results are read.
            std::vector<std::jthread> writers;
            for (std::size_t i = 0; i < 2; ++i)
                writers.emplace_back([&, i] {
                    // An exception that left the thread function would terminate the whole
                    // program. Its text is stored in place of the serial instead, so the
                    // comparison below fails and shows the reason.
                    try {
                        written[i] = ops::write_firmware(images[i], QStringLiteral("5.7.0"), locks,
                            listener,
                            { serials[int(i)],
                                {} }).serial;
                    } catch (const std::exception &e) {
                        written[i] = QString::fromUtf8(e.what());
                    }
                });
        }
        // The monitor uses `locks`, so its thread has to end before the test returns. The checks
        // start only after this point, because a failing one returns at once.
        monitor.stop();
        QVERIFY(monitor.wait(WAIT_MS));

        QVERIFY(together);
        for (std::size_t i = 0; i < 2; ++i) {
            // The operation returns the serial of the adapter it has written to; together with the
            // flash contents below this proves that the images were not swapped.
            QCOMPARE(written[i], serials[int(i)]);
            emu::Bytes expected(images[i].begin(), images[i].end());
            expected.push_back(0x55);
            expected.push_back(0xAA);
            QVERIFY(devices[i]->read(FLASH_BLOCK6_ADDR, expected.size()) == expected);
            QCOMPARE(devices[i]->open_handles(), 0);
        }
        QVERIFY(!locks.any_held());
    }

private:
    // Held by pointer so that init() can create a new one for each test and cleanup() can remove
    // it at a set moment.
    std::unique_ptr<test::TempHome> _home;
};

// Creates a QCoreApplication, which supplies the event loop for queued signals without needing a
// display. The moc output is included below because classes with Q_OBJECT are defined in this
// source file.
QTEST_GUILESS_MAIN(TestTasks)
#include "tst_tasks.moc"
