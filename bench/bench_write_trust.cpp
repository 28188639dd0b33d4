// What keeping the computer awake and keeping the update history add to one device operation:
// the logind inhibitor taken and released (a private bus with the stand-in logind of the tests,
// and a machine without a system bus), the history line appended, and the digests of the
// largest image that the line records; the journal's started record, synced to the disk before
// the device is touched, with the history read that tells what needs repair. The goal is under
// 5 ms per operation in all.
//
// And what proving our own writes costs one operation: the Block 1 backup written durably
// (checked writes, fsync, rename, folder sync), read back and compared; the manifest cache
// replaced the same way; the adapter's lock file taken and let go. The goal is under 50 ms per
// operation for all of it, on the disk that holds the temporary folder.
//
//   bench_write_trust --benchmark_counters_tabular=true

#include "core/cloud/ebf.h"
#include "core/device/adapter_lock.h"
#include "core/device/block1_backup.h"
#include "core/device/flash_map.h"
#include "core/local/history.h"
#include "core/local/json_file.h"
#include "core/sleep_inhibitor.h"
#include "support/fake_logind.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

vexa::test::PrivateSystemBus *g_bus = nullptr;

void BM_InhibitorWithLogind(benchmark::State &state)
{
    for (auto _ : state) {
        const vexa::SleepInhibitor awake(QStringLiteral("Writing firmware to the Vexa adapter"));
        if (!awake.held())
            state.SkipWithError("logind did not grant the inhibitor");
        state.PauseTiming();
        g_bus->logind->forget(); // closes logind's ends: no descriptors pile up
        state.ResumeTiming();
    }
}
BENCHMARK(BM_InhibitorWithLogind)->Unit(benchmark::kMillisecond);

void BM_InhibitorBusWithoutLogind(benchmark::State &state)
{
    g_bus->serve_logind(false);
    for (auto _ : state) {
        const vexa::SleepInhibitor awake(QStringLiteral("Writing firmware to the Vexa adapter"));
        benchmark::DoNotOptimize(awake.held());
    }
    g_bus->serve_logind(true);
}
BENCHMARK(BM_InhibitorBusWithoutLogind)->Unit(benchmark::kMillisecond);

// An upgrade's history entry as the operations layer writes it.
vexa::history::Entry sample_entry()
{
    vexa::history::Entry e;
    e.time = QDateTime::currentDateTimeUtc();
    e.operation = QStringLiteral("upgrade");
    e.serial = QStringLiteral("0102030405060708090A0B0C");
    e.from = QStringLiteral("5.6.0");
    e.to = QStringLiteral("5.7.0");
    e.source = QStringLiteral("catalogue");
    e.md5 = QString(32, u'a');
    e.sha256 = QString(64, u'b');
    e.result = QStringLiteral("ok");
    e.tool_version = QStringLiteral("v4.0.1");
    return e;
}

void BM_HistoryAppend(benchmark::State &state)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("history.jsonl"));
    const vexa::history::Entry e = sample_entry();
    for (auto _ : state)
        benchmark::DoNotOptimize(vexa::history::append(e, nullptr, file));
}
BENCHMARK(BM_HistoryAppend)->Unit(benchmark::kMillisecond);

// The journal's share of one operation that reaches a device: the history read (what needs
// repair, what was interrupted), the started record appended and synced to the disk, and the
// completed line appended; over a history of range(0) earlier operations of the same adapter
// (the file is put back before each run). The goal is under 5 ms.
void BM_JournalPerOperation(benchmark::State &state)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("history.jsonl"));
    const QString earlier = dir.filePath(QStringLiteral("earlier.jsonl"));
    vexa::history::Entry e = sample_entry();
    e.pid = QCoreApplication::applicationPid();
    const auto one_operation = [&] {
        const std::vector<vexa::history::Entry> journal = vexa::history::read_for(e.serial, file);
        benchmark::DoNotOptimize(vexa::history::pending_repair(journal, e.serial));
        e.id = vexa::history::new_id();
        e.result.clear();
        if (!vexa::history::append_started(e, nullptr, file))
            state.SkipWithError("the started record was not written");
        e.result = QStringLiteral("ok");
        vexa::history::append(e, nullptr, file);
    };
    for (std::int64_t i = 0; i < state.range(0); ++i)
        one_operation();
    if (state.range(0) > 0 && !QFile::rename(file, earlier))
        state.SkipWithError("the earlier history was not kept");
    for (auto _ : state) {
        state.PauseTiming();
        QFile::remove(file);
        if (state.range(0) > 0)
            QFile::copy(earlier, file);
        state.ResumeTiming();
        one_operation();
    }
}
BENCHMARK(BM_JournalPerOperation)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// The one durable append alone: the started record, synced to the disk.
void BM_JournalStartedRecord(benchmark::State &state)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("history.jsonl"));
    vexa::history::Entry e = sample_entry();
    e.result.clear();
    e.pid = QCoreApplication::applicationPid();
    e.id = vexa::history::new_id();
    for (auto _ : state)
        benchmark::DoNotOptimize(vexa::history::append_started(e, nullptr, file));
}
BENCHMARK(BM_JournalStartedRecord)->Unit(benchmark::kMillisecond);

void BM_DigestsOfLargestImage(benchmark::State &state)
{
    const QByteArray image(static_cast<qsizetype>(vexa::MAX_FIRMWARE_SIZE), 'x');
    const bool with_md5 = state.range(0) != 0; // a local file: its MD5 too
    for (auto _ : state) {
        benchmark::DoNotOptimize(vexa::ebf::sha256_hex(image));
        if (with_md5)
            benchmark::DoNotOptimize(vexa::ebf::md5_hex(image));
    }
}
BENCHMARK(BM_DigestsOfLargestImage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A HOME of its own for the files the tool writes.
struct BenchHome
{
    QTemporaryDir dir;
    QByteArray old = qgetenv("HOME");
    BenchHome() { qputenv("HOME", dir.path().toUtf8()); }
    ~BenchHome() { qputenv("HOME", old); }
};

void BM_ProvedBlock1Backup(benchmark::State &state)
{
    const BenchHome home;
    std::vector<std::uint8_t> block1(vexa::BLOCK1_SIZE, 0x5A);
    block1[vexa::B1_HEADER_OFF] = vexa::CONFIG_HEADER;
    block1[vexa::B1_TAIL_OFF] = vexa::CONFIG_TAIL;
    vexa::put_le16(block1, vexa::B1_FW_TAIL_OFF, vexa::FIRMWARE_VERIFY_VALUE);
    for (auto _ : state)
        benchmark::DoNotOptimize(vexa::block1_backup::save(
            QStringLiteral("0102030405060708090A0B0C"), QStringLiteral("5.6.0"), block1));
}
BENCHMARK(BM_ProvedBlock1Backup)->Unit(benchmark::kMillisecond);

void BM_DurableManifestCache(benchmark::State &state)
{
    const BenchHome home;
    // A catalogue of some size: 200 entries with release notes.
    nlohmann::ordered_json manifest;
    for (int i = 0; i < 200; ++i)
        manifest["firmware"].push_back({ { "version", "5.7." + std::to_string(i) },
            { "downloadKey", "firmware/Vexa_v5.7." + std::to_string(i) + ".bin" },
            { "md5", std::string(32, 'a') }, { "info", std::string(400, 'n') } });
    const QString path = QDir::homePath() + QStringLiteral("/.vexatool/cache/manifest.json");
    for (auto _ : state)
        vexa::json_file::write_atomic(path, manifest);
}
BENCHMARK(BM_DurableManifestCache)->Unit(benchmark::kMillisecond);

void BM_AdapterLockTakeAndRelease(benchmark::State &state)
{
    // The lock is taken on the adapter's node; a file stands for it here, as it does for the
    // emulator's adapters.
    const QTemporaryDir dir;
    const QString node = dir.filePath(QStringLiteral("hidraw7"));
    QFile(node).open(QIODevice::WriteOnly);
    vexa::DeviceRecord record;
    record.path = node.toStdString();
    for (auto _ : state) {
        vexa::AdapterLock lock = vexa::AdapterLock::take(record, QStringLiteral("upgrade"));
        if (!lock.held())
            state.SkipWithError("the lock was not taken");
        benchmark::DoNotOptimize(lock.held());
    }
}
BENCHMARK(BM_AdapterLockTakeAndRelease)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    vexa::test::PrivateSystemBus bus;
    if (const QString error = bus.start(); !error.isEmpty()) {
        std::fprintf(stderr, "bench_write_trust: %s\n", qPrintable(error));
        return 1;
    }
    g_bus = &bus;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
