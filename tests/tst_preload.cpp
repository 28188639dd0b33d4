// The emulator's state file and its preload library. In-process cases check the flash's
// write-through, the state file and the environment configuration; the others run
// preload_probe (the device layer over the real libhidapi, as the application is built) with
// libvexa_hid_preload.so in LD_PRELOAD.

#include "core/device/vexa_device.h"
#include "emulator/device_image.h"
#include "emulator/emu_device.h"
#include "emulator/emulator.h"
#include "emulator/flash.h"
#include "emulator/preload_config.h"
#include "emulator/registry.h"
#include "support/device_fixture.h"
#include "support/test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QTest>

#include <algorithm>
#include <map>
#include <stdexcept>

#include <sys/stat.h>

using namespace vexa::emu;
using namespace std::chrono_literals;

namespace {

// Offsets count from FLASH_BASE and serve for the state file too, whose byte 0 is the flash's
// first byte. The factory record is a 0x55 followed by the 12 bytes of the serial.
constexpr std::size_t FACTORY_OFF = 0x3FC0;
constexpr std::size_t BLOCK1_OFF = 0x4000;
constexpr std::size_t BLOCK1_LEN = 16384;
// Byte 130 of Block 1, that is 0x4082 in the file.
constexpr std::size_t BOOT_MODE_OFF = BLOCK1_OFF + 130;
// A limit against a probe that hangs, not an expected run time.
constexpr int PROBE_WAIT_MS = 30000;
using vexa::test::DEFAULT_SERIAL;

// A file that cannot be opened and an empty one both give an empty array, so callers that depend
// on the contents compare the size or the bytes as well.
QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A range that runs past the end gives an empty result and not a shortened one, so a comparison
// with the expected bytes fails instead of reading beyond the array.
Bytes bytesOf(const QByteArray &a, std::size_t off, std::size_t n)
{
    if (off + n > static_cast<std::size_t>(a.size()))
        return {};
    const auto *p = reinterpret_cast<const std::uint8_t *>(a.constData()) + off;
    return Bytes(p, p + n);
}

// Replaces whatever the file held. Empty content still creates the file, which is how the tests
// plug in a device through VEXA_EMU_ATTACHED_FILE.
void writeFile(const QString &path, const QByteArray &content)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(content), content.size());
}

// Records what the flash hands to its store; fails every store once `failing` is set.
class RecordingStore final : public FlashStore
{
public:
    struct Call
    {
        // Counted from the start of the flash, not a device address: a write at IMAGE_ADDR arrives
        // here as IMAGE_ADDR - FLASH_BASE.
        std::size_t offset;
        Bytes bytes;
    };
    std::vector<Call> calls;
    bool failing = false;

    // Throws before it records, so a refused change leaves no trace in `calls`. The bytes are
    // copied because a span only borrows them from the caller.
    void store(std::size_t offset, std::span<const std::uint8_t> bytes) override
    {
        if (failing)
            throw StoreError("disk full");
        calls.push_back({ offset, Bytes(bytes.begin(), bytes.end()) });
    }
};

// A device as attach() builds it, its flash copied under a store that fails every change.
void attachFailingDevice()
{
    // An ordinary device serves only as the source of a valid flash image. It is detached before
    // the failing one is added, so that the failing device is the only one the host finds.
    const auto plain = attach();
    Bytes image = plain->read(FLASH_BASE, FLASH_SIZE);
    detach(plain);
    auto store = std::make_shared<RecordingStore>();
    store->failing = true;
    Flash flash(std::move(image), std::move(store));
    // One lock covers both the choice of the next path and the adding of the device, so no other
    // thread can come between the two.
    std::lock_guard lock(registry_mutex());
    add_locked(std::make_shared<EmuDevice>(next_path_locked(), std::move(flash)));
}

// Whether some line of `text` starts with `prefix` and contains `part`.
bool hasLine(const QString &text, const QString &prefix, const QString &part)
{
    // Both conditions must hold on the same line; a prefix on one line and the text on another do
    // not count.
    const QStringList lines = text.split(u'\n');
    return std::any_of(lines.begin(), lines.end(),
        [&](const QString &l) { return l.startsWith(prefix) && l.contains(part); });
}

struct ProbeRun
{
    // Stays -1 when the probe never finishes or ends by a crash, so it cannot be mistaken for one
    // of the probe's own exit codes.
    int exit_code = -1;
    QStringList out;
    QString err;

    // Returns the first match, or an empty string when the key is absent. For "version=5.6.0" and
    // the key "version" the value begins at index 8, after the equals sign. A test that wants the
    // value printed last uses out.last().
    QString value(const QString &key) const
    {
        for (const QString &line : out) {
            if (line.startsWith(key + u'='))
                return line.mid(key.size() + 1);
        }
        return {};
    }
};

// The environment of a probe run: the preload library, and no emulator settings inherited.
QProcessEnvironment probeEnv(const QString &state, const std::map<QString, QString> &extra = {})
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // keys() returns a list of its own, so removing variables inside the loop does not disturb it.
    for (const QString &key : env.keys()) {
        if (key.startsWith(QStringLiteral("VEXA_EMU_")))
            env.remove(key);
    }
    // Replaces an inherited LD_PRELOAD instead of adding to it.
    env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(VEXA_PRELOAD_LIBRARY));
    if (!state.isEmpty())
        env.insert(QStringLiteral("VEXA_EMU_STATE"), state);
    // Put in last, so an extra setting wins over the ones above.
    for (const auto &[k, v] : extra)
        env.insert(k, v);
    return env;
}

// Starts the probe and returns at once, for the tests that change something while it runs. The
// environment has to be set before start(), since the process gets it at launch.
void startProbe(QProcess &p, const QStringList &args, const QProcessEnvironment &env)
{
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(VEXA_PRELOAD_PROBE), args);
}

ProbeRun runProbe(const QStringList &args, const QProcessEnvironment &env)
{
    QProcess p;
    startProbe(p, args, env);
    ProbeRun run;
    // Also false when the program could not be started. After kill() the second wait lets the
    // process end before the QProcess object is destroyed.
    if (!p.waitForFinished(PROBE_WAIT_MS)) {
        p.kill();
        p.waitForFinished();
        run.err = QStringLiteral("probe did not finish");
        return run;
    }
    // After a crash exitCode() has no meaning, hence the look at exitStatus() first.
    run.exit_code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    run.out = QString::fromUtf8(p.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    run.err = QString::fromUtf8(p.readAllStandardError());
    return run;
}

} // namespace

// The first group of slots works on the emulator within the test process; the second starts the
// probe as a separate process for each check and talks to it through the environment, the state
// file and its output.
class TstPreload : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test calls init() before each test function and each data row. The in-process tests count
    // on it: they take devices().front() or compare the number of devices.
    void init() { reset(); }
    void cleanupTestCase() { reset(); }

    void configuration_data();
    void configuration();
    void requestPoints_data();
    void requestPoints();
    void perDeviceLatencies_data();
    void perDeviceLatencies();
    void flashStoresOnlyWhatChanged();
    void failedStoreChangesNothing();
    void stateFileCreatedFromSetup();
    void stateFileFollowsEveryChange();
    void stateFileAttachesAgainAfterDetach();
    void malformedStateFileIsLeftAlone_data();
    void malformedStateFileIsLeftAlone();

    void firstRunCreatesTheDevice();
    void bootModeSurvivesRestart();
    void upgradeSurvivesRestart();
    void noDeviceWhenDetached();
    void attachAndDetachAtRunTime();
    void stateFileBusyInAnotherProcess();
    void badSetupFailsEnumeration_data();
    void badSetupFailsEnumeration();
    void latencyAndEraseTimeSlowTheLink();
    void statisticsWrittenAtExit();

private:
    // One home serves the whole class, so files left by one test are seen by the next. Tests
    // therefore use different names for their state files, or remove the old file first as
    // badSetupFailsEnumeration() does.
    vexa::test::TempHome _home;
};

void TstPreload::configuration_data()
{
    QTest::addColumn<QStringList>("env"); // NAME=value pairs
    // When this is not empty the row ends after the check of the exception, and the columns that
    // follow are placeholders nobody reads.
    QTest::addColumn<QString>("error"); // part of the error text; empty: accepted
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("attached");
    QTest::addColumn<QString>("attachedFile");
    QTest::addColumn<long long>("writeUs");
    QTest::addColumn<long long>("readUs");
    QTest::addColumn<long long>("eraseMs");

    QTest::newRow("nothing set") << QStringList {} << ""
                                 << "" << true << "" << 0LL << 0LL << 0LL;
    // The latency is for a whole exchange and is split between its two halves: 2000 us become 1000
    // for the write and 1000 for the read.
    QTest::newRow("everything set") << QStringList { "VEXA_EMU_STATE=/tmp/s.bin",
        "VEXA_EMU_ATTACHED=1", "VEXA_EMU_ATTACHED_FILE=/tmp/plug", "VEXA_EMU_LATENCY_US=2000",
        "VEXA_EMU_ERASE_MS=1000" } << ""
                                    << "/tmp/s.bin" << true << "/tmp/plug" << 1000LL << 1000LL
                                    << 1000LL;
    // 2001 halves to 1000 with 1 left over. The read takes the remainder, so the two still add up
    // to the value that was set.
    QTest::newRow("odd latency: the read gets the extra microsecond")
        << QStringList { "VEXA_EMU_LATENCY_US=2001" } << ""
        << "" << true << "" << 1000LL << 1001LL << 0LL;
    QTest::newRow("empty values count as unset")
        << QStringList { "VEXA_EMU_STATE=", "VEXA_EMU_ATTACHED=", "VEXA_EMU_LATENCY_US=" } << ""
        << "" << true << "" << 0LL << 0LL << 0LL;
    QTest::newRow("detached") << QStringList { "VEXA_EMU_ATTACHED=0" } << ""
                              << "" << false << "" << 0LL << 0LL << 0LL;
    QTest::newRow("attached is 0 or 1")
        << QStringList { "VEXA_EMU_ATTACHED=yes" } << "VEXA_EMU_ATTACHED=\"yes\""
        << "" << true << "" << 0LL << 0LL << 0LL;
    QTest::newRow("latency not a number")
        << QStringList { "VEXA_EMU_LATENCY_US=fast" } << "VEXA_EMU_LATENCY_US=\"fast\""
        << "" << true << "" << 0LL << 0LL << 0LL;
    QTest::newRow("negative latency")
        << QStringList { "VEXA_EMU_LATENCY_US=-5" } << "VEXA_EMU_LATENCY_US"
        << "" << true << "" << 0LL << 0LL << 0LL;
    // The number must fill the whole value; a leading "10" is not enough.
    QTest::newRow("trailing junk")
        << QStringList { "VEXA_EMU_ERASE_MS=10ms" } << "VEXA_EMU_ERASE_MS=\"10ms\""
        << "" << true << "" << 0LL << 0LL << 0LL;
    QTest::newRow("unplug point not a number") << QStringList { "VEXA_EMU_UNPLUG_AT_WRITE=middle" }
                                               << "VEXA_EMU_UNPLUG_AT_WRITE=\"middle\""
                                               << "" << true << "" << 0LL << 0LL << 0LL;
    QTest::newRow("latency list with junk")
        << QStringList { "VEXA_EMU_LATENCY_US=2000:fast" } << "VEXA_EMU_LATENCY_US=\"2000:fast\""
        << "" << true << "" << 0LL << 0LL << 0LL;
    QTest::newRow("spin beyond reason")
        << QStringList { "VEXA_EMU_SPIN_US=20000" } << "VEXA_EMU_SPIN_US"
        << "" << true << "" << 0LL << 0LL << 0LL;
    // Twenty nines exceed the range of a 64-bit integer, so this covers overflow in the conversion
    // and not only the upper limit.
    QTest::newRow("erase time beyond reason")
        << QStringList { "VEXA_EMU_ERASE_MS=99999999999999999999" } << "VEXA_EMU_ERASE_MS"
        << "" << true << "" << 0LL << 0LL << 0LL;
}

void TstPreload::configuration()
{
    QFETCH(QStringList, env);
    QFETCH(QString, error);
    std::map<std::string, std::string> vars;
    for (const QString &pair : env) {
        // Cut at the first equals sign, so a value may hold further ones. "VEXA_EMU_STATE=" gives
        // an empty value, which differs from a variable that is absent.
        const auto eq = pair.indexOf(u'=');
        vars[pair.left(eq).toStdString()] = pair.mid(eq + 1).toStdString();
    }
    // Behaves like getenv: null for an unset name, otherwise a pointer into `vars`, which must
    // stay unchanged while the configuration is read.
    const EnvLookup lookup = [&](const char *name) -> const char * {
        const auto it = vars.find(name);
        return it == vars.end() ? nullptr : it->second.c_str();
    };
    if (!error.isEmpty()) {
        try {
            read_preload_config(lookup);
            // QFAIL records the failure and returns; it does not throw, so the catch below does
            // not swallow it.
            QFAIL("accepted a bad value");
        } catch (const std::invalid_argument &e) {
            QVERIFY2(QString::fromUtf8(e.what()).contains(error), e.what());
        }
        return;
    }
    const PreloadConfig c = read_preload_config(lookup);
    QFETCH(QString, state);
    QFETCH(bool, attached);
    QFETCH(QString, attachedFile);
    QFETCH(long long, writeUs);
    QFETCH(long long, readUs);
    QFETCH(long long, eraseMs);
    QCOMPARE(QString::fromStdString(c.state_file.value_or("")), state);
    QCOMPARE(c.attached, attached);
    QCOMPARE(QString::fromStdString(c.attached_file.value_or("")), attachedFile);
    QCOMPARE(static_cast<long long>(c.write_latency().count()), writeUs);
    QCOMPARE(static_cast<long long>(c.read_latency().count()), readUs);
    QCOMPARE(static_cast<long long>(c.erase_time_128k.count()), eraseMs);
}

// VEXA_EMU_KILL_AT and VEXA_EMU_PULL_AT: a request by code, address and count, or a clear
// refusal naming the variable.
void TstPreload::requestPoints_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<uint>("code");
    QTest::addColumn<uint>("addr");
    QTest::addColumn<int>("nth");

    // Code and address are hexadecimal without a prefix: "57" is 0x57 and "8005450" is 0x8005450.
    QTest::newRow("with a count") << "57@8005450#1" << true << 0x57u << 0x8005450u << 1;
    // A request without the # part gives a count of 0.
    QTest::newRow("the first such") << "55@0" << true << 0x55u << 0u << 0;
    // The count is decimal, unlike the two numbers before it: "12" gives 12 and not 0x12, which
    // would be 18.
    QTest::newRow("upper case") << "5D@0#12" << true << 0x5Du << 0u << 12;
    QTest::newRow("no address") << "57" << false << 0u << 0u << 0;
    QTest::newRow("address missing") << "57@" << false << 0u << 0u << 0;
    QTest::newRow("code not hexadecimal") << "x@0" << false << 0u << 0u << 0;
    QTest::newRow("count missing") << "57@0#" << false << 0u << 0u << 0;
    QTest::newRow("count negative") << "57@0#-1" << false << 0u << 0u << 0;
    QTest::newRow("count before the address") << "57#1@0" << false << 0u << 0u << 0;
    // The 0 would pass as an address, but the "x" after it is not a hexadecimal digit, so a 0x
    // prefix is refused.
    QTest::newRow("trailing junk") << "57@0x10" << false << 0u << 0u << 0;
}

void TstPreload::requestPoints()
{
    QFETCH(QString, value);
    QFETCH(bool, valid);
    QFETCH(uint, code);
    QFETCH(uint, addr);
    QFETCH(int, nth);
    // Both variables take the same form. Each is set alone, so the refusal has to name the one
    // that is really at fault.
    for (const char *variable : { "VEXA_EMU_KILL_AT", "VEXA_EMU_PULL_AT" }) {
        const std::string text = value.toStdString();
        const EnvLookup lookup = [&](const char *name) -> const char * {
            // The comparison goes through string_view because comparing two char pointers would
            // compare addresses and not text.
            return std::string_view(name) == variable ? text.c_str() : nullptr;
        };
        if (!valid) {
            try {
                read_preload_config(lookup);
                QFAIL("accepted a bad value");
            } catch (const std::invalid_argument &e) {
                QVERIFY2(QString::fromUtf8(e.what()).startsWith(QLatin1String(variable)), e.what());
            }
            // Not a return: the second variable still has to be tried with the same bad value.
            continue;
        }
        const PreloadConfig c = read_preload_config(lookup);
        // Both fields are lvalues of the same type, so the reference binds to the one chosen
        // inside `c` and nothing is copied.
        const std::optional<RequestAt> &at
            = std::string_view(variable) == "VEXA_EMU_KILL_AT" ? c.kill_at : c.pull_at;
        QVERIFY(at);
        QCOMPARE(at->code, code);
        QCOMPARE(at->addr, addr);
        QCOMPARE(at->nth, nth);
    }
}

void TstPreload::perDeviceLatencies_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QList<long long>>("latencies"); // of the devices 0, 1 and 2, in us
    // 0 is a valid setting of its own, so -1 stands for a variable that is not set.
    QTest::addColumn<long long>("spin"); // VEXA_EMU_SPIN_US; -1: unset

    QTest::newRow("one for all") << "2000" << QList<long long> { 2000, 2000, 2000 } << -1LL;
    QTest::newRow("one each") << "1000:2000:3000" << QList<long long> { 1000, 2000, 3000 } << 0LL;
    // The third device falls back to the first value, 1000, and not to the last one named.
    QTest::newRow("fewer than devices: the first for the rest")
        << "1000:3000" << QList<long long> { 1000, 3000, 1000 } << 50LL;
    // The text splits into an empty part, 500, an empty part and 700. With the empty ones dropped,
    // devices 0 and 1 get 500 and 700, and device 2 gets the first again.
    QTest::newRow("empty parts skipped")
        << ":500::700" << QList<long long> { 500, 700, 500 } << -1LL;
}

void TstPreload::perDeviceLatencies()
{
    QFETCH(QString, value);
    QFETCH(QList<long long>, latencies);
    QFETCH(long long, spin);
    const std::string latency = value.toStdString();
    const std::string spin_text = std::to_string(spin);
    const PreloadConfig c = read_preload_config([&](const char *name) -> const char * {
        if (std::string_view(name) == "VEXA_EMU_LATENCY_US")
            return latency.c_str();
        if (std::string_view(name) == "VEXA_EMU_SPIN_US" && spin >= 0)
            return spin_text.c_str();
        return nullptr;
    });
    for (int i = 0; i < latencies.size(); ++i)
        QCOMPARE(static_cast<long long>(c.latency_of(std::size_t(i)).count()), latencies[i]);
    // The single latency field holds the first device's value, also when a list was given.
    QCOMPARE(static_cast<long long>(c.exchange_latency.count()), latencies.front());
    // With the variable unset the default of 300 us applies.
    QCOMPARE(static_cast<long long>(c.spin.count()), spin < 0 ? 300LL : spin);
}

void TstPreload::flashStoresOnlyWhatChanged()
{
    auto store = std::make_shared<RecordingStore>();
    // The test keeps its own pointer to the store to look at the calls. Building the flash stores
    // nothing: the first write below is also the first call.
    Flash flash(Bytes(FLASH_SIZE, ERASED), store);
    const std::uint32_t addr = IMAGE_ADDR + 100;

    // A 52-byte write over erased flash: exactly those bytes, nothing of the rest of the file.
    const Bytes chunk = filler(52, 7);
    flash.program(addr, chunk);
    QCOMPARE(store->calls.size(), std::size_t(1));
    QCOMPARE(store->calls[0].offset, std::size_t(addr - FLASH_BASE));
    QCOMPARE(store->calls[0].bytes, chunk);

    // Writing the same bytes again changes nothing and stores nothing.
    flash.program(addr, chunk);
    QCOMPARE(store->calls.size(), std::size_t(1));

    // Only the changed middle of a chunk is stored.
    Bytes again = chunk;
    // Programming flash can only turn one bits into zeros. Zero can be reached from any byte, so
    // both changes are valid without an erase.
    again[10] = 0;
    again[20] = 0;
    flash.program(addr, again);
    QCOMPARE(store->calls.size(), std::size_t(2));
    // The changes at 10 and 20 are stored as one run from the first to the last, 20 - 10 + 1 = 11
    // bytes, with the unchanged bytes between them included.
    QCOMPARE(store->calls[1].offset, std::size_t(addr - FLASH_BASE + 10));
    QCOMPARE(store->calls[1].bytes, flash.read(addr + 10, 11));

    // Erasing a used sector stores the sector once; an erased one costs nothing.
    flash.erase_sector(6);
    QCOMPARE(store->calls.size(), std::size_t(3));
    // Sector 6 begins at IMAGE_ADDR, so the chunk written above at IMAGE_ADDR + 100 is what made
    // it a used sector.
    QCOMPARE(store->calls[2].offset, std::size_t(IMAGE_ADDR - FLASH_BASE));
    QCOMPARE(store->calls[2].bytes, Bytes(sector_size(6), ERASED));
    flash.erase_sector(6);
    // Nothing was ever written to sector 7, so it is still erased from the start and costs no
    // store either.
    flash.erase_sector(7);
    QCOMPARE(store->calls.size(), std::size_t(3));
}

void TstPreload::failedStoreChangesNothing()
{
    // Directly on the flash.
    constexpr std::uint8_t HALF = 0x0F; // neither erased nor fully programmed
    // Starting from 0x0F, each of the three operations below would really change bytes. On erased
    // flash the erase would have nothing to store and so nothing to fail.
    auto store = std::make_shared<RecordingStore>();
    Flash flash(Bytes(FLASH_SIZE, HALF), store);
    store->failing = true;
    QVERIFY_THROWS_EXCEPTION(StoreError, flash.program(IMAGE_ADDR, Bytes(4, 0x00)));
    QVERIFY_THROWS_EXCEPTION(StoreError, flash.erase_sector(1));
    // 0x5A has one bits where 0x0F has zeros, so load() sets bits that programming could not.
    QVERIFY_THROWS_EXCEPTION(StoreError, flash.load(IMAGE_ADDR, Bytes(4, 0x5A)));
    // The old contents after the exceptions show that the flash changes its own memory only once
    // the store has accepted the change.
    QCOMPARE(flash.read(FLASH_BASE + BLOCK1_OFF, 8), Bytes(8, HALF));
    QCOMPARE(flash.read(IMAGE_ADDR, 4), Bytes(4, HALF));
    QVERIFY(store->calls.empty());

    // Through the device layer: the host sees the failure instead of a good echo, and the
    // flash keeps what it held.
    attachFailingDevice();
    // This is the emulator's side of the same device that `dev` opens below. Reading through it
    // shows the flash itself, independent of what the host was told.
    const auto device = devices().front();
    const Bytes before = device->read(FLASH_BASE + BLOCK1_OFF, BLOCK1_LEN);
    vexa::VexaDevice dev;
    // Declared after `dev` and therefore destroyed before it, also when a failed check leaves the
    // function early.
    vexa::ClosingScope scope(dev);
    QVERIFY(dev.try_connect());
    QVERIFY_THROWS_EXCEPTION(vexa::VexaFlashError, dev._erase_flash({ 1 }));
    QCOMPARE(device->read(FLASH_BASE + BLOCK1_OFF, BLOCK1_LEN), before);
    QVERIFY_THROWS_EXCEPTION(
        vexa::VexaFlashError, dev._write_flash(FLASH_BASE + BLOCK1_OFF, Bytes(52, 0x00)));
    QCOMPARE(device->read(FLASH_BASE + BLOCK1_OFF, BLOCK1_LEN), before);
}

void TstPreload::stateFileCreatedFromSetup()
{
    const QString path = _home.path() + QStringLiteral("/created.bin");
    DeviceSetup setup;
    // Neither value is the default, which is boot mode 0 and version 5.6.0 as the first-run test
    // shows, so a setup that was ignored would not pass.
    setup.boot_mode = 4;
    setup.firmware_version = "5.5.24";
    const auto device = attach_file(path.toStdString(), setup);

    const QByteArray file = fileBytes(path);
    QCOMPARE(static_cast<std::size_t>(file.size()), FLASH_SIZE);
    QCOMPARE(bytesOf(file, BLOCK1_OFF, BLOCK1_LEN), make_block1(setup));
    QCOMPARE(static_cast<std::uint8_t>(file[FACTORY_OFF]), std::uint8_t(0x55));
    QCOMPARE(bytesOf(file, FACTORY_OFF + 1, 12), setup.serial);
    QCOMPARE(device->read(FLASH_BASE, FLASH_SIZE), bytesOf(file, 0, FLASH_SIZE));
    // Created in one step: nothing is left beside it but the device's node.
    QCOMPARE(QDir(_home.path()).entryList({ QStringLiteral("created.bin*") }, QDir::Files),
        (QStringList { QStringLiteral("created.bin"), QStringLiteral("created.bin.node") }));
}

void TstPreload::stateFileFollowsEveryChange()
{
    const QString path = _home.path() + QStringLiteral("/follow.bin");
    // The returned pointer is dropped: the device stays attached without it, and try_connect()
    // below still finds it.
    attach_file(path.toStdString());

    vexa::VexaDevice dev;
    vexa::ClosingScope scope(dev);
    QVERIFY(dev.try_connect());
    dev.set_pc_enum_type(5);
    // The file is read while the device is still attached, so the change must have been written
    // through at once and not saved on detach.
    QCOMPARE(static_cast<std::uint8_t>(fileBytes(path)[BOOT_MODE_OFF]), std::uint8_t(5));

    // The erase comes first because programming cannot set bits: without it, whatever the area
    // held before would be mixed into the chunk.
    dev._erase_flash({ 6 });
    QCOMPARE(bytesOf(fileBytes(path), IMAGE_ADDR - FLASH_BASE, 2), Bytes(2, ERASED));
    const Bytes chunk = filler(66, 3);
    dev._write_flash(IMAGE_ADDR, chunk);
    QCOMPARE(bytesOf(fileBytes(path), IMAGE_ADDR - FLASH_BASE, chunk.size()), chunk);
}

void TstPreload::stateFileAttachesAgainAfterDetach()
{
    const std::string path = (_home.path() + QStringLiteral("/again.bin")).toStdString();
    auto first = attach_file(path);
    const Bytes mark = { 0xDE, 0xAD, 0xBE, 0xEF };
    // load() puts the bytes straight into the flash without the host's protocol; they too must
    // reach the file to be found after the next attach.
    first->load(IMAGE_ADDR + 8, mark);

    // One file is one device: a second device on it would lose one's changes to the other.
    try {
        attach_file(path);
        QFAIL("the same file backed two attached devices");
    } catch (const std::runtime_error &e) {
        QVERIFY2(QString::fromUtf8(e.what()).contains(QStringLiteral("already backs")), e.what());
    }
    // The refused attempt must not leave a half-made second device in the list.
    QCOMPARE(devices().size(), std::size_t(1));

    // `first` still points to the device object after this. It is the detach that frees the file
    // for another attach, not the end of the object.
    detach(first);
    const auto second = attach_file(path);
    QCOMPARE(second->read(IMAGE_ADDR + 8, mark.size()), mark);
    // The file is one device with one node, as a hidraw node is the device's.
    QCOMPARE(second->path(), first->path());
}

void TstPreload::malformedStateFileIsLeftAlone_data()
{
    QTest::addColumn<QString>("kind"); // what stands at the path: file, folder, fifo, nothing
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("error");

    QTest::newRow("empty") << "file"
                           << "empty.bin" << QByteArray() << "holds 0 bytes, expected 1048576";
    QTest::newRow("short") << "file"
                           << "short.bin" << QByteArray(1000, 'x') << "holds 1000 bytes";
    // A single byte too many, 1048577 against 1048576, so the size must match exactly and a longer
    // file is not just cut.
    QTest::newRow("long") << "file"
                          << "long.bin" << QByteArray(int(FLASH_SIZE) + 1, '\0')
                          << "holds 1048577 bytes";
    QTest::newRow("a folder") << "folder"
                              << "folder" << QByteArray() << "cannot open";
    // Opening a FIFO for reading normally waits until someone opens it for writing, so this row
    // would hang if the file were opened that way without a check of its kind.
    QTest::newRow("a fifo") << "fifo"
                            << "fifo" << QByteArray() << "not a regular file";
    QTest::newRow("in a missing folder") << "nothing"
                                         << "missing/state.bin" << QByteArray() << "cannot create";
}

void TstPreload::malformedStateFileIsLeftAlone()
{
    QFETCH(QString, kind);
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(QString, error);
    const QString path = _home.path() + u'/' + name;
    if (kind == QStringLiteral("file"))
        writeFile(path, content);
    else if (kind == QStringLiteral("folder"))
        QVERIFY(QDir().mkpath(path));
    else if (kind == QStringLiteral("fifo"))
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);

    try {
        attach_file(path.toStdString());
        QFAIL("a malformed state file was accepted");
    } catch (const std::runtime_error &e) {
        QVERIFY2(QString::fromUtf8(e.what()).contains(error), e.what());
        // The path has to be in the message, so that the user can tell which file is meant.
        QVERIFY2(QString::fromUtf8(e.what()).contains(path), e.what());
    }
    QVERIFY(devices().empty());
    // A refused file keeps its bytes and is not replaced by a fresh image, and nothing appears
    // where nothing was.
    if (kind == QStringLiteral("file"))
        QCOMPARE(fileBytes(path), content);
    else if (kind == QStringLiteral("nothing"))
        QVERIFY(!QFileInfo::exists(path));
}

void TstPreload::firstRunCreatesTheDevice()
{
    const QString state = _home.path() + QStringLiteral("/first.bin");
    const ProbeRun run = runProbe({ QStringLiteral("info") }, probeEnv(state));
    QVERIFY2(run.exit_code == 0, qPrintable(run.err));
    QCOMPARE(run.value(QStringLiteral("devices")), QStringLiteral("1"));
    // These are the values of a default DeviceSetup, which the library uses when it creates the
    // file itself.
    QCOMPARE(run.value(QStringLiteral("version")), QStringLiteral("5.6.0"));
    QCOMPARE(run.value(QStringLiteral("serial")), DEFAULT_SERIAL);
    QCOMPARE(run.value(QStringLiteral("boot_mode")), QStringLiteral("0"));

    const QByteArray file = fileBytes(state);
    QCOMPARE(static_cast<std::size_t>(file.size()), FLASH_SIZE);
    // Built in this process and compared with what the probe's process wrote, so both must derive
    // Block 1 from the same defaults.
    QCOMPARE(bytesOf(file, BLOCK1_OFF, BLOCK1_LEN), make_block1({}));
}

void TstPreload::bootModeSurvivesRestart()
{
    const QString state = _home.path() + QStringLiteral("/restart.bin");
    const ProbeRun write
        = runProbe({ QStringLiteral("set-boot-mode"), QStringLiteral("3") }, probeEnv(state));
    QVERIFY2(write.exit_code == 0, qPrintable(write.err));
    // The last line is taken because value() would return the first boot_mode printed.
    QCOMPARE(write.out.last(), QStringLiteral("boot_mode=3"));
    QCOMPARE(static_cast<std::uint8_t>(fileBytes(state)[BOOT_MODE_OFF]), std::uint8_t(3));

    // A new process starts with nothing but the state file, so the values it prints must have come
    // from there.
    const ProbeRun read = runProbe({ QStringLiteral("info") }, probeEnv(state));
    QVERIFY2(read.exit_code == 0, qPrintable(read.err));
    QCOMPARE(read.value(QStringLiteral("boot_mode")), QStringLiteral("3"));
    QCOMPARE(read.value(QStringLiteral("version")), QStringLiteral("5.6.0"));
    QCOMPARE(read.value(QStringLiteral("serial")), DEFAULT_SERIAL);
}

void TstPreload::upgradeSurvivesRestart()
{
    const QString state = _home.path() + QStringLiteral("/upgrade.bin");
    constexpr int SIZE = 3000;
    const ProbeRun upgrade
        = runProbe({ QStringLiteral("upgrade"), QStringLiteral("5.7.1"), QString::number(SIZE) },
            probeEnv(state));
    QVERIFY2(upgrade.exit_code == 0, qPrintable(upgrade.err));
    QCOMPARE(upgrade.out.last(), QStringLiteral("version=5.7.1"));

    // An outside look at the file: the image with its tail in Block 6.
    const QByteArray file = fileBytes(state);
    const std::size_t image = IMAGE_ADDR - FLASH_BASE;
    // The image is a pattern that repeats every 251 bytes: byte 251 is 0 again and the last, byte
    // 2999, is 238. Since 251 is odd and below 256, a block shifted by a power of two does not
    // match.
    for (std::size_t i = 0; i < SIZE; ++i)
        QCOMPARE(static_cast<std::uint8_t>(file[qsizetype(image + i)]), std::uint8_t(i % 251));
    // The two tail bytes follow the image directly, at offset 3000, with no padding.
    QCOMPARE(bytesOf(file, image + SIZE, 2), (Bytes { 0x55, 0xAA }));

    const ProbeRun read = runProbe({ QStringLiteral("info") }, probeEnv(state));
    QVERIFY2(read.exit_code == 0, qPrintable(read.err));
    QCOMPARE(read.value(QStringLiteral("version")), QStringLiteral("5.7.1"));
    QCOMPARE(read.value(QStringLiteral("serial")), DEFAULT_SERIAL);
}

void TstPreload::noDeviceWhenDetached()
{
    const QString state = _home.path() + QStringLiteral("/detached.bin");
    const ProbeRun run = runProbe({ QStringLiteral("info") },
        probeEnv(state, { { QStringLiteral("VEXA_EMU_ATTACHED"), QStringLiteral("0") } }));
    // The probe's exit code 2 means that it found no device; a failed enumeration gives 1, as
    // badSetupFailsEnumeration() checks.
    QCOMPARE(run.exit_code, 2);
    QCOMPARE(run.value(QStringLiteral("devices")), QStringLiteral("0"));
    QVERIFY(!QFile::exists(state)); // nothing attached, nothing created
}

void TstPreload::attachAndDetachAtRunTime()
{
    const QString state = _home.path() + QStringLiteral("/plug.bin");
    const QString plug = _home.path() + QStringLiteral("/plugged");
    QProcess watch;
    // The probe prints the state it starts with and then each change, and ends after the 2 changes
    // asked for. That makes three lines in all.
    startProbe(watch, { QStringLiteral("watch"), QStringLiteral("2"), QStringLiteral("20000") },
        probeEnv(state, { { QStringLiteral("VEXA_EMU_ATTACHED_FILE"), plug } }));
    // Each read returns only what has arrived since the last one, so the output is gathered here.
    // The lambda can then be called as often as the waiting macros like.
    QByteArray seen;
    const auto lines = [&] {
        seen += watch.readAllStandardOutput();
        return QString::fromUtf8(seen).split(u'\n', Qt::SkipEmptyParts);
    };

    // The plug file may be created only after this line is seen; otherwise the probe could start
    // with the device already attached and print one line less.
    QTRY_COMPARE_WITH_TIMEOUT(lines(), QStringList { QStringLiteral("detached") }, 10000);
    writeFile(plug, {});
    QTRY_COMPARE_WITH_TIMEOUT(lines().size(), 2, 10000);
    QCOMPARE(lines().last(), QStringLiteral("attached"));
    QVERIFY(QFile::remove(plug));
    QVERIFY(watch.waitForFinished(10000));
    QCOMPARE(lines(),
        (QStringList {
            QStringLiteral("detached"), QStringLiteral("attached"), QStringLiteral("detached") }));
    QCOMPARE(watch.exitCode(), 0);
}

void TstPreload::stateFileBusyInAnotherProcess()
{
    const QString state = _home.path() + QStringLiteral("/busy.bin");
    const QString plug = _home.path() + QStringLiteral("/plugged");
    // Created before the probe starts, so the holder's first line is "attached" and the plug
    // file's removal and return below are its 2 changes.
    writeFile(plug, {});
    QProcess holder;
    startProbe(holder, { QStringLiteral("watch"), QStringLiteral("2"), QStringLiteral("20000") },
        probeEnv(state, { { QStringLiteral("VEXA_EMU_ATTACHED_FILE"), plug } }));
    QByteArray seen;
    const auto lines = [&] {
        seen += holder.readAllStandardOutput();
        return QString::fromUtf8(seen).split(u'\n', Qt::SkipEmptyParts);
    };
    // Waits until the holder really has the file open; a rival started earlier could get it first.
    QTRY_COMPARE_WITH_TIMEOUT(lines(), QStringList { QStringLiteral("attached") }, 10000);

    // While the holder's device uses the file, another process gets a clear refusal instead
    // of a private copy whose writes would overwrite the holder's.
    const ProbeRun refused = runProbe({ QStringLiteral("info") }, probeEnv(state));
    // The rival has no plug file in its environment, so its device counts as attached and it does
    // try to open the state file.
    QCOMPARE(refused.exit_code, 1);
    QVERIFY2(
        refused.err.contains(QStringLiteral("in use by another process")), qPrintable(refused.err));

    // Unplugged, the holder lets go of the file.
    QVERIFY(QFile::remove(plug));
    // The second line is "detached". Only after it has the holder given the file up, so the next
    // probe must not be started sooner.
    QTRY_COMPARE_WITH_TIMEOUT(lines().size(), 2, 10000);
    const ProbeRun allowed = runProbe({ QStringLiteral("info") }, probeEnv(state));
    QVERIFY2(allowed.exit_code == 0, qPrintable(allowed.err));
    QCOMPARE(allowed.value(QStringLiteral("version")), QStringLiteral("5.6.0"));

    // The second change, which lets the holder finish. The probe in between has ended by now, so
    // the file is free to be taken again. The plug file stays behind, and a test placed after this
    // one that expects a detached start must remove it.
    writeFile(plug, {});
    QVERIFY(holder.waitForFinished(10000));
    QCOMPARE(lines().last(), QStringLiteral("attached"));
}

void TstPreload::badSetupFailsEnumeration_data()
{
    QTest::addColumn<QString>("variable");
    QTest::addColumn<QString>("value");
    // A null array means that no file is written, which is not the same as an empty file; the test
    // asks isNull() and not isEmpty().
    QTest::addColumn<QByteArray>("stateContent"); // null: no state file
    QTest::addColumn<QString>("error");

    QTest::newRow("bad latency") << "VEXA_EMU_LATENCY_US"
                                 << "fast" << QByteArray()
                                 << "VEXA_EMU_LATENCY_US=\"fast\" is not valid";
    QTest::newRow("bad attached") << "VEXA_EMU_ATTACHED"
                                  << "true" << QByteArray()
                                  << "VEXA_EMU_ATTACHED=\"true\" is not valid";
    // An empty variable name adds no setting, so the file alone is at fault in this row.
    QTest::newRow("truncated state file")
        << ""
        << "" << QByteArray(4096, '\x55') << "holds 4096 bytes, expected 1048576";
}

void TstPreload::badSetupFailsEnumeration()
{
    QFETCH(QString, variable);
    QFETCH(QString, value);
    QFETCH(QByteArray, stateContent);
    QFETCH(QString, error);
    const QString state = _home.path() + QStringLiteral("/bad.bin");
    // The rows share one path, so a file left by the row before would change what this one tests.
    QFile::remove(state);
    if (!stateContent.isNull())
        writeFile(state, stateContent);
    std::map<QString, QString> extra;
    if (!variable.isEmpty())
        extra[variable] = value;

    const ProbeRun run = runProbe({ QStringLiteral("info") }, probeEnv(state, extra));
    QCOMPARE(run.exit_code, 1);
    // Told by the library itself, and as the enumeration failure the device layer reports.
    QVERIFY2(hasLine(run.err, QStringLiteral("vexa-emu: "), error), qPrintable(run.err));
    QVERIFY2(hasLine(run.err, QStringLiteral("error: "), error), qPrintable(run.err));
    // A refused setup leaves the state file as it was, and a bad variable is noticed before a file
    // is created.
    if (!stateContent.isNull())
        QCOMPARE(fileBytes(state), stateContent);
    else
        QVERIFY(!QFile::exists(state));
}

void TstPreload::latencyAndEraseTimeSlowTheLink()
{
    // Lower bounds only: a sleep never ends early, so these hold on any machine.
    const QString state = _home.path() + QStringLiteral("/slow.bin");
    // Started before the process, so it also counts the probe's launch. That can only add time and
    // does not weaken a lower bound.
    QElapsedTimer timer;
    timer.start();
    // Block 1 takes 316 exchanges because 16384 bytes go in parts of 52: 315 parts hold 16380 and
    // one more holds the last 4. The erase covers 16 of 128 KiB, an eighth of 4000 ms. Together
    // the run lasts at least 319 + 500 + 316 = 1135 ms.
    const ProbeRun run = runProbe({ QStringLiteral("set-boot-mode"), QStringLiteral("1") },
        probeEnv(state,
            { { QStringLiteral("VEXA_EMU_LATENCY_US"), QStringLiteral("1000") },
                { QStringLiteral("VEXA_EMU_ERASE_MS"), QStringLiteral("4000") } }));
    QVERIFY2(run.exit_code == 0, qPrintable(run.err));
    // Connecting: 1 status, 2 factory-record and 316 Block 1 exchanges of 1 ms each.
    QVERIFY2(run.value(QStringLiteral("connect_ms")).toInt() >= 319, qPrintable(run.out.join(' ')));
    // Then 1 erase of 16 KiB (500 ms at 4000 ms per 128 KiB) and 316 more exchanges.
    QVERIFY(timer.elapsed() >= 319 + 500 + 316);
}

void TstPreload::statisticsWrittenAtExit()
{
    const QString state = _home.path() + QStringLiteral("/stats.bin");
    const QString statsFile = _home.path() + QStringLiteral("/stats.txt");
    const ProbeRun run = runProbe({ QStringLiteral("set-boot-mode"), QStringLiteral("2") },
        probeEnv(state, { { QStringLiteral("VEXA_EMU_STATS"), statsFile } }));
    // The figures are written when the process ends, so the file is read only after the probe has
    // finished.
    QVERIFY2(run.exit_code == 0, qPrintable(run.err));
    QFile file(statsFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QMap<QString, long long> stats;
    for (const QByteArray &line : file.readAll().split('\n')) {
        const QList<QByteArray> parts = line.split(' ');
        // Lines that are not a name and a number are passed over, such as the empty part that
        // split() yields after a final line feed.
        if (parts.size() == 2)
            stats[QString::fromLatin1(parts[0])] = parts[1].toLongLong();
    }
    // QMap keeps its keys sorted, so the order of the lines in the file does not matter, but a
    // further or a missing name fails the test.
    QCOMPARE(stats.keys(), (QStringList { "exchanges", "host_us", "late_us" }));
    // Connecting (1 status, 2 factory-record, 316 Block 1 exchanges), one erase, 316 writes.
    QCOMPARE(stats.value("exchanges"), 319 + 1 + 316);
    QVERIFY(stats.value("host_us") > 0);
    // Zero is allowed here, unlike for host_us: no latency is set in this run, so nothing has to
    // be late.
    QVERIFY(stats.value("late_us") >= 0);
}

// Provides a main() with an event loop but no GUI, so the tests run without a display.
QTEST_GUILESS_MAIN(TstPreload)
#include "tst_preload.moc"
