#!/usr/bin/env bash
# vexactl writing a bench of adapters at once: `vexactl upgrade --file IMAGE --all` with N = 1,
# 2, 4, 8 emulated adapters (the preload emulator, one flash file each) at 2 ms per exchange and
# 1 s per 128 KiB erase. Reports the wall time of each N, the ratio T(N)/T(1) (goal <= 1.10 for
# N = 8) and the process's peak resident memory (VmHWM, read from /proc while it runs).
# The emulator sleeps its waits instead of spinning their last 300 us (VEXA_EMU_SPIN_US=0) for
# every N alike: eight spinning devices would occupy the cores the tool under test runs on.
#
# usage: bench/many_adapters.sh [build folder]   (default: $VEXA_BUILD_DIR or build/)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-${VEXA_BUILD_DIR:-$root/build}}"
VEXACTL="$build/src/vexactl"
PRELOAD="$build/tests/libvexa_hid_preload.so"
for f in "$VEXACTL" "$PRELOAD"; do
    [ -e "$f" ] || { echo "missing $f: build first (scripts/build)" >&2; exit 2; }
done

readonly COUNTS=(1 2 4 8)
readonly RUNS=${RUNS:-2}
readonly IMAGE_SIZE=${IMAGE_SIZE:-131072}
readonly LATENCY_US=2000 ERASE_MS=1000

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vexa-many-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
now_us() { echo $(($(date +%s%N) / 1000)); }
head -c "$IMAGE_SIZE" /dev/urandom >"$WORK/Vexa_v5.7.0.bin"

# One upgrade of `n` fresh adapters; prints "microseconds peak-kB".
one_run() {
    local n=$1 files="" i
    rm -rf "$WORK/home" "$WORK"/dev-*.bin
    mkdir -p "$WORK/home"
    for i in $(seq "$n"); do files+="${files:+:}$WORK/dev-$i.bin"; done
    local t0 pid peak=0 hwm
    t0=$(now_us)
    env HOME="$WORK/home" LD_PRELOAD="$PRELOAD" VEXA_EMU_STATE="$files" \
        VEXA_EMU_LATENCY_US=$LATENCY_US VEXA_EMU_ERASE_MS=$ERASE_MS VEXA_EMU_SPIN_US=0 \
        VEXA_MANIFEST_URL=https://127.0.0.1:1/m VEXA_DOWNLOAD_URL=https://127.0.0.1:1/d \
        VEXA_APP_SECRET=bench VEXA_CACHE_KEY=BenchCacheKey016 \
        "$VEXACTL" --json upgrade --file "$WORK/Vexa_v5.7.0.bin" --all --yes \
        >"$WORK/out.json" 2>"$WORK/err.txt" &
    pid=$!
    while kill -0 "$pid" 2>/dev/null; do
        hwm=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$pid/status" 2>/dev/null || true)
        [ -n "$hwm" ] && [ "$hwm" -gt "$peak" ] && peak=$hwm
        sleep 0.05
    done
    wait "$pid" || { echo "the upgrade of $n adapters failed: $(tail -n 3 "$WORK/err.txt")" >&2; exit 1; }
    grep -q "\"failed\":0" "$WORK/out.json" || { echo "an adapter failed" >&2; exit 1; }
    echo "$(($(now_us) - t0)) $peak"
}

declare -A best peak
for n in "${COUNTS[@]}"; do
    best[$n]=0
    peak[$n]=0
    for _ in $(seq "$RUNS"); do
        read -r us kb < <(one_run "$n")
        if [ "${best[$n]}" = 0 ] || [ "$us" -lt "${best[$n]}" ]; then best[$n]=$us; fi
        [ "$kb" -gt "${peak[$n]}" ] && peak[$n]=$kb
    done
done

echo "vexactl upgrade --all ($(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores, image $IMAGE_SIZE bytes, ${LATENCY_US} us per exchange, ${ERASE_MS} ms per 128 KiB erase, best of $RUNS)"
printf '%3s  %10s  %7s  %12s\n' N "wall ms" "T(N)/T(1)" "peak RSS kB"
for n in "${COUNTS[@]}"; do
    ratio=$(awk -v a="${best[$n]}" -v b="${best[1]}" 'BEGIN { printf "%.3f", a / b }')
    printf '%3s  %10s  %9s  %12s\n' "$n" $((best[$n] / 1000)) "$ratio" "${peak[$n]}"
done
ratio8=$(awk -v a="${best[8]}" -v b="${best[1]}" 'BEGIN { printf "%.3f", a / b }')
awk -v r="$ratio8" 'BEGIN { exit !(r <= 1.10) }' || { echo "T(8)/T(1) = $ratio8, above 1.10" >&2; exit 3; }
