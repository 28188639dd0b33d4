// Host time per device exchange and for a whole upgrade of the largest image, against the
// emulated device with no latency, debug logging off. The emulator runs in-process, so each
// figure is the host's time plus the emulator's: an upper bound on the host's own.
//
//   bench_device --benchmark_counters_tabular=true

#include "core/device/flash_map.h"
#include "core/device/vexa_device.h"
#include "emulator/emulator.h"

#include <QTemporaryDir>
#include <QtGlobal>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

namespace emu = vexa::emu;
using vexa::Bytes;

constexpr std::size_t BLOCK_BYTES = vexa::BLOCK1_SIZE; // 316 exchanges
constexpr std::size_t EXCHANGES_PER_BLOCK = (BLOCK_BYTES + vexa::DATA_SIZE - 1) / vexa::DATA_SIZE;

Bytes pattern(std::size_t n)
{
    Bytes bytes(n);
    std::uint32_t x = 12345;
    for (auto &b : bytes) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return bytes;
}

void silence_logging()
{
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
}

// A fresh emulated device and an open connection to it.
struct Rig
{
    std::shared_ptr<emu::Device> device;
    std::unique_ptr<vexa::VexaDevice> dev;

    Rig()
    {
        silence_logging();
        emu::reset();
        device = emu::attach();
        dev = std::make_unique<vexa::VexaDevice>();
        if (!dev->try_connect())
            throw std::runtime_error("emulated device did not connect");
        device->clear_exchanges();
    }
};

void per_exchange(benchmark::State &state, std::size_t exchanges_per_iteration)
{
    state.counters["exchanges"]
        = benchmark::Counter(static_cast<double>(state.iterations() * exchanges_per_iteration));
    state.counters["time_per_exchange"]
        = benchmark::Counter(static_cast<double>(state.iterations() * exchanges_per_iteration),
            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Writing the same bytes over themselves keeps the flash as it is, so the echo stays right.
void BM_write_flash(benchmark::State &state)
{
    Rig rig;
    const Bytes block = pattern(BLOCK_BYTES);
    rig.device->erase_sector(vexa::BLOCK2_SECTOR);
    for (auto _ : state) {
        rig.dev->_write_flash(vexa::FLASH_BLOCK2_ADDR, block);
        state.PauseTiming();
        rig.device->clear_exchanges(); // the emulator's log would grow without bound
        state.ResumeTiming();
    }
    per_exchange(state, EXCHANGES_PER_BLOCK);
}
BENCHMARK(BM_write_flash)->Unit(benchmark::kMicrosecond);

void BM_read_flash(benchmark::State &state)
{
    Rig rig;
    for (auto _ : state) {
        benchmark::DoNotOptimize(rig.dev->_read_flash(vexa::FLASH_BLOCK1_ADDR, BLOCK_BYTES));
        state.PauseTiming();
        rig.device->clear_exchanges();
        state.ResumeTiming();
    }
    per_exchange(state, EXCHANGES_PER_BLOCK);
}
BENCHMARK(BM_read_flash)->Unit(benchmark::kMicrosecond);

// The whole upgrade with the largest image: 2 erases, 15125 + 316 writes and as many reads.
void BM_upgrade_largest_image(benchmark::State &state)
{
    const Bytes image = pattern(vexa::MAX_FIRMWARE_SIZE);
    const std::size_t payload_chunks = (image.size() + 2 + vexa::DATA_SIZE - 1) / vexa::DATA_SIZE;
    const std::size_t exchanges = 2 + 2 * (payload_chunks + EXCHANGES_PER_BLOCK);
    for (auto _ : state) {
        state.PauseTiming();
        Rig rig;
        state.ResumeTiming();
        rig.dev->flash_firmware(image, { 5, 7, 1 });
        state.PauseTiming();
        rig.dev.reset();
        rig.device.reset();
        emu::reset();
        state.ResumeTiming();
    }
    per_exchange(state, exchanges);
}
BENCHMARK(BM_upgrade_largest_image)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    // An upgrade keeps a backup of Block 1 under HOME: keep those out of the real one.
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
