#!/usr/bin/env bash
# Whole-tool measurements of the real application, driven from outside as in the end-to-end
# test (tests/e2e): a private X server, the preload emulator, the local firmware cloud.
#   start-up   process start until its 400 x 620 window is mapped (several runs), and the
#              resident memory at that point
#   upgrade    a full-size image (786430 bytes) with the emulated link at 2 ms per exchange
#              and 1000 ms per 128 KiB sector erase, from the confirmation to the device
#              layer's completion record, against the floor that link and protocol allow
#   memory     the peak resident set size of the whole run (VmHWM)
#
# usage: bench/whole_tool.sh [build folder]   (default: $VEXA_BUILD_DIR or build/)
# Needs Xvfb, xdotool, ImageMagick and curl (scripts/setup installs all but curl).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-${VEXA_BUILD_DIR:-$root/build}}" && pwd)"
APP="$build/src/vexa-firmware-tool"
PRELOAD="$build/tests/libvexa_hid_preload.so"
CLOUD="$build/tools/fake_cloud/vexa-fake-cloud"
for f in "$APP" "$PRELOAD" "$CLOUD"; do
    [ -e "$f" ] || { echo "whole_tool: $f missing; build first" >&2; exit 1; }
done
# shellcheck source=../tests/e2e/driver.sh
. "$root/tests/e2e/driver.sh"
# shellcheck source=../tests/e2e/manifest.sh
. "$root/tests/e2e/manifest.sh"

# The link and the device as modelled.
readonly LATENCY_US=2000
readonly ERASE_MS=1000
readonly STARTUP_RUNS=5
# The protocol: 52 payload bytes per exchange, Block 1 of 16384 bytes, a 64-byte factory
# record, a 2-byte image tail, sector sizes of the STM32F4, the flush after connecting (one
# read that waits out its 3 ms time-out after the read half of the link latency).
readonly DATA_SIZE=52
readonly BLOCK1_SIZE=16384
readonly FACTORY_RECORD=64
readonly TAIL=2
readonly SECTOR_128K=131072
readonly SECTOR_1_SIZE=16384
readonly FLUSH_TIMEOUT_MS=3

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vexa-bench.XXXXXX")
mkdir -p "$WORK/runtime"
chmod 700 "$WORK/runtime"
trap 'e2e_cleanup; rm -rf "$WORK"' EXIT

now_ms() { date +%s%3N; }
ceil_div() { echo $((($1 + $2 - 1) / $2)); }
rss_kib() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$1/status"; }
hwm_kib() { sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$1/status"; }
# What a 1 ms sleep really takes on this machine now (timer slack, load), in microseconds; the
# emulator sleeps twice per exchange, so this bounds how well the floor can be reached.
sleep_1ms_us() {
    perl -MTime::HiRes=sleep,time -e \
        'my $n = 2000; my $t = time; sleep(0.001) for 1 .. $n; printf "%d\n", (time - $t) / $n * 1e6' \
        2>/dev/null || echo 1000
}

close_app() {
    e2e_click "$E2E_CLOSE_X" "$E2E_CLOSE_Y"
    e2e_wait 30 "the application to end" e2e_app_ended || e2e_fail "the application did not end"
    wait "$E2E_APP_PID" || true
    E2E_APP_PID=""
}

e2e_start_x >/dev/null 2>&1
e2e_start_cloud "$WORK/cloud" 2>/dev/null
e2e_cloud_get /manifest "$WORK/manifest.json"
IFS=$'\t' read -r version _ md5 size key <<<"$(manifest_newest_stable "$WORK/manifest.json")"
export VEXA_CACHE_KEY="BenchCacheKey016" VEXA_BETA_CODE="BENCH001"
device="$WORK/device.bin"
slow=(VEXA_EMU_LATENCY_US=$LATENCY_US VEXA_EMU_ERASE_MS=$ERASE_MS)

# --- start-up --------------------------------------------------------------------------------
startups=()
for run in $(seq "$STARTUP_RUNS"); do
    t0=$(now_ms)
    e2e_start_app "$WORK/home-startup" "$device" "$WORK/startup-$run.log" "${slow[@]}"
    until [ -n "$(e2e_windows_sized "${E2E_WIN_W}x${E2E_WIN_H}")" ]; do
        e2e_app_running || e2e_fail "the application ended during start-up"
        sleep 0.005
    done
    startups+=($(($(now_ms) - t0)))
    startup_rss=$(rss_kib "$E2E_APP_PID")
    E2E_MAIN_WINDOW=$(e2e_windows_sized "${E2E_WIN_W}x${E2E_WIN_H}" | sed -n 1p)
    xdotool windowmove --sync "$E2E_MAIN_WINDOW" 0 0
    e2e_wait 30 "the device and catalogue" e2e_upgrade_enabled || e2e_fail "no device shown"
    close_app
done
sorted=$(printf '%s\n' "${startups[@]}" | sort -n)
median=$(sed -n "$(((STARTUP_RUNS + 1) / 2))p" <<<"$sorted")

# --- upgrade -------------------------------------------------------------------------------
rm -f "$device"
log="$WORK/upgrade.log"
e2e_start_app "$WORK/home-upgrade" "$device" "$log" "${slow[@]}"
e2e_find_main_window 2>/dev/null
e2e_wait 60 "the device and catalogue" e2e_upgrade_enabled || e2e_fail "no device shown"
[ "$(manifest_listed "$WORK/manifest.json" | sed -n 1p | cut -f1)" = "$version" ] \
    || e2e_fail "the newest stable version is not the first item; the benchmark takes the first"
e2e_click "$E2E_UPGRADE_X" "$E2E_UPGRADE_Y"
if e2e_wait 5 "a confirmation question" e2e_has_dialog 2>/dev/null; then
    question=$(e2e_dialog)
    xdotool windowfocus --sync "$question" 2>/dev/null || true
    xdotool key --clearmodifiers alt+y
fi
t0=$(now_ms)
until grep -q "固件升级完成" "$log"; do
    e2e_app_running || e2e_fail "the application ended during the upgrade: $(tail -n 5 "$log")"
    sleep 0.01
done
t1=$(now_ms)
grep -q "upgrade started" "$log" || e2e_fail "no \"upgrade started\" record"
e2e_wait 30 "the success box" e2e_has_dialog || e2e_fail "no success box"
xdotool key --clearmodifiers Return
e2e_wait 10 "the box to close" e2e_no_dialog || true
peak_kib=$(hwm_kib "$E2E_APP_PID")
close_app

# --- the floor -----------------------------------------------------------------------------
payload=$((size + TAIL))
connect=$((1 + $(ceil_div $FACTORY_RECORD $DATA_SIZE) + $(ceil_div $BLOCK1_SIZE $DATA_SIZE)))
payload_x=$((2 * $(ceil_div $payload $DATA_SIZE)))
block1_x=$((2 * $(ceil_div $BLOCK1_SIZE $DATA_SIZE)))
sectors=$(ceil_div $payload $SECTOR_128K)
erase_cmds=2
exchanges=$((connect + payload_x + block1_x + erase_cmds))
# In microseconds: exchanges, the flush, the erase of the image sectors and of sector 1.
floor_us=$((exchanges * LATENCY_US + LATENCY_US / 2 + FLUSH_TIMEOUT_MS * 1000
    + sectors * ERASE_MS * 1000 + ERASE_MS * 1000 * SECTOR_1_SIZE / SECTOR_128K))
measured_ms=$((t1 - t0))
slept_us=$(sleep_1ms_us)
# The same floor with the 1 ms half-exchanges as long as this machine's sleeps really are.
real_floor_us=$((floor_us + exchanges * 2 * (slept_us * LATENCY_US / 2000 - LATENCY_US / 2)))
real_ratio=$(awk -v m="$measured_ms" -v f="$real_floor_us" 'BEGIN { printf "%.4f", m * 1000 / f }')
ratio=$(awk -v m="$measured_ms" -v f="$floor_us" 'BEGIN { printf "%.4f", m * 1000 / f }')

cat <<EOF
whole-tool benchmark ($(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores)
start-up to window mapped: median ${median} ms over ${STARTUP_RUNS} runs (${startups[*]} ms)
resident memory at start-up: $((startup_rss / 1024)) MiB
upgrade to $version ($size bytes, key $key, MD5 $md5):
  exchanges: connect $connect + payload $payload_x + Block 1 $block1_x + erase $erase_cmds = $exchanges
  floor: $exchanges x ${LATENCY_US} us + flush $((LATENCY_US / 2000 + FLUSH_TIMEOUT_MS)) ms + erase $sectors x ${ERASE_MS} ms + sector 1 $((ERASE_MS * SECTOR_1_SIZE / SECTOR_128K)) ms = $((floor_us / 1000)) ms
  measured (confirmation to completion record): ${measured_ms} ms
  ratio measured / floor: ${ratio} (goal < 1.02)
  a 1 ms sleep takes ${slept_us} us here now (load $(cut -d' ' -f1-3 /proc/loadavg)): floor with
  such sleeps $((real_floor_us / 1000)) ms, ratio ${real_ratio}
peak resident set size of the upgrade run: $((peak_kib / 1024)) MiB
EOF
awk -v r="$ratio" 'BEGIN { exit !(r < 1.02) }' || { echo "ratio above 1.02" >&2; exit 3; }
