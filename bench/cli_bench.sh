#!/usr/bin/env bash
# vexactl measured as a script uses it, public tools only (the local cloud, the preload
# emulator, date, /proc):
#   1. start-up: `vexactl list` with no adapter (the real hidapi), paired run by run with a bare
#      QCoreApplication that enumerates hidapi (bench/bare_enumerate.cpp); the ratio of the
#      medians (goal <= 1.5)
#   2. `vexactl --json upgrade` of the largest image at 2 ms per exchange and 1 s per 128 KiB
#      erase, each run from a fresh device and an empty HOME (so download, MD5 and cache write
#      count), the whole process against the protocol floor (goal <= 1.01)
#
# usage: bench/cli_bench.sh [build folder]   (default: $VEXA_BUILD_DIR or build/)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-${VEXA_BUILD_DIR:-$root/build}}"
VEXACTL="$build/src/vexactl"
BARE="$build/bench/bench_bare_enumerate"
PRELOAD="$build/tests/libvexa_hid_preload.so"
CLOUD="$build/tools/fake_cloud/vexa-fake-cloud"
for f in "$VEXACTL" "$BARE" "$PRELOAD" "$CLOUD"; do
    [ -x "$f" ] || [ -f "$f" ] || { echo "missing $f: build first (scripts/build)" >&2; exit 2; }
done
# shellcheck source=../tests/e2e/driver.sh
. "$root/tests/e2e/driver.sh"
# shellcheck source=../tests/e2e/manifest.sh
. "$root/tests/e2e/manifest.sh"
# shellcheck source=link_floor.sh
. "$root/bench/link_floor.sh"

readonly STARTUP_PAIRS=${STARTUP_PAIRS:-21}
readonly UPGRADE_RUNS=${UPGRADE_RUNS:-2}
readonly LATENCY_US=2000
readonly ERASE_MS=1000

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vexa-cli-bench.XXXXXX")
trap 'e2e_cleanup; rm -rf "$WORK"' EXIT
now_us() { echo $(($(date +%s%N) / 1000)); }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
timed() { # prints the microseconds one command took
    local t0
    t0=$(now_us)
    "$@" >/dev/null 2>&1 || true
    echo $(($(now_us) - t0))
}

# --- 1. start-up ---------------------------------------------------------------------------
mkdir -p "$WORK/home"
for _ in $(seq "$STARTUP_PAIRS"); do
    timed env HOME="$WORK/home" "$VEXACTL" list >>"$WORK/cli.txt"
    timed "$BARE" >>"$WORK/bare.txt"
done
cli_us=$(median <"$WORK/cli.txt")
bare_us=$(median <"$WORK/bare.txt")
startup_ratio=$(awk -v a="$cli_us" -v b="$bare_us" 'BEGIN { printf "%.2f", a / b }')

# --- 2. upgrade ----------------------------------------------------------------------------
e2e_start_cloud "$WORK/cloud" 2>/dev/null
e2e_cloud_get /manifest "$WORK/manifest.json"
# The newest stable version (the sample catalogue's largest image).
manifest_target "$WORK/manifest.json"
version=$target_version
size=$target_size
runs=()
adjusted=()
shares=()
for run in $(seq "$UPGRADE_RUNS"); do
    rm -rf "$WORK/home-$run" "$WORK/device-$run.bin"
    mkdir -p "$WORK/home-$run"
    t0=$(now_us)
    env HOME="$WORK/home-$run" LD_PRELOAD="$PRELOAD" VEXA_EMU_STATE="$WORK/device-$run.bin" \
        VEXA_EMU_LATENCY_US=$LATENCY_US VEXA_EMU_ERASE_MS=$ERASE_MS VEXA_CACHE_KEY=BenchCacheKey016 \
        VEXA_EMU_STATS="$WORK/stats-$run" \
        "$VEXACTL" --json upgrade "$version" --yes >"$WORK/upgrade-$run.json" 2>"$WORK/upgrade-$run.err" \
        || e2e_fail "the upgrade failed: $(tail -n 3 "$WORK/upgrade-$run.err")"
    runs+=($(($(now_us) - t0)))
    stat_of() { sed -n "s/^$1 //p" "$WORK/stats-$run"; }
    # The emulator's own sleeps that the scheduler ended late make the emulated device slower
    # than a real one: not the tool's time.
    adjusted+=($((runs[-1] - $(stat_of late_us))))
    shares+=("run $run: the tool's own time between hidapi calls $(($(stat_of host_us) / 1000)) ms, late wake-ups of the emulator's waits $(($(stat_of late_us) / 1000)) ms")
done
link_floor "$size" $LATENCY_US $ERASE_MS
exchanges=$floor_exchanges
sectors=$floor_sectors
best_us=$(printf '%s\n' "${runs[@]}" | sort -n | head -n 1)
raw_ratio=$(awk -v m="$best_us" -v f="$floor_us" 'BEGIN { printf "%.4f", m / f }')
best_adjusted_us=$(printf '%s\n' "${adjusted[@]}" | sort -n | head -n 1)
upgrade_ratio=$(awk -v m="$best_adjusted_us" -v f="$floor_us" 'BEGIN { printf "%.4f", m / f }')

cat <<REPORT
vexactl benchmark ($(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores)
start-up, \`vexactl list\` with no adapter: median $((cli_us / 1000)).$(((cli_us % 1000) / 100)) ms; bare QCoreApplication + hid_enumerate: median $((bare_us / 1000)).$(((bare_us % 1000) / 100)) ms; ratio ${startup_ratio} (goal <= 1.5), ${STARTUP_PAIRS} pairs
upgrade to $version ($size bytes) as one process, download and cache included:
  floor: $exchanges exchanges x ${LATENCY_US} us + flush + erase $sectors x ${ERASE_MS} ms + sector 1 = $((floor_us / 1000)) ms
  measured: $(printf '%s ' "${runs[@]/%/ us}")
  best $((best_us / 1000)) ms, ratio ${raw_ratio}; without the emulator's late wake-ups
  $((best_adjusted_us / 1000)) ms, ratio ${upgrade_ratio} (goal <= 1.01)
  where the time above the floor went, from the emulator:
$(printf '    %s\n' "${shares[@]}")
  machine load at the end: $(cut -d' ' -f1-3 /proc/loadavg)
REPORT
REPORT_OK=1
awk -v r="$startup_ratio" 'BEGIN { exit !(r <= 1.5) }' || { echo "start-up ratio above 1.5" >&2; REPORT_OK=0; }
awk -v r="$upgrade_ratio" 'BEGIN { exit !(r <= 1.01) }' || { echo "upgrade ratio above 1.01" >&2; REPORT_OK=0; }
[ "$REPORT_OK" = 1 ] || exit 3
