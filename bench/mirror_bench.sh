#!/usr/bin/env bash
# Four bench machines against one mirror: `vexactl mirror` writes a mirror from the local cloud,
# Debian's nginx serves it over HTTPS on 127.0.0.1 (a process of this script's own, the local
# cloud's certificate), the cloud stops, and then
#   T(1): one `vexactl upgrade VERSION --all` of 8 emulated adapters,
#   T(4): four such processes at once (each its own HOME, so each fetches the catalogue and the
#         image from nginx, and its own 8 adapters), standing for four machines,
# each run from fresh adapters at 2 ms per exchange and 1 s per 128 KiB erase. Reports the wall
# time of both, the ratio T(4)/T(1) (goal <= 1.10), and nginx's own time per image (its access
# log's $request_time) next to the link floor of one device write, to show the mirror is never
# the bottleneck. The emulator sleeps its waits (VEXA_EMU_SPIN_US=0) for every run alike.
#
# usage: bench/mirror_bench.sh [build folder]   (default: $VEXA_BUILD_DIR or build/)
#   VERSION (default 5.7.0), RUNS (default 2, the best counts)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-${VEXA_BUILD_DIR:-$root/build}}"
VEXACTL="$build/src/vexactl"
PRELOAD="$build/tests/libvexa_hid_preload.so"
CLOUD="$build/tools/fake_cloud/vexa-fake-cloud"
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
for f in "$VEXACTL" "$PRELOAD" "$CLOUD" "$NGINX"; do
    [ -e "$f" ] || { echo "missing $f: build first (scripts/build; nginx: scripts/setup --dev)" >&2; exit 2; }
done
# shellcheck source=../tests/e2e/driver.sh
. "$root/tests/e2e/driver.sh"
# shellcheck source=link_floor.sh
. "$root/bench/link_floor.sh"

readonly VERSION=${VERSION:-5.7.0}
readonly RUNS=${RUNS:-2}
readonly ADAPTERS=8 MACHINES=4
readonly LATENCY_US=2000 ERASE_MS=1000

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vexa-mirror-bench.XXXXXX")
NGINX_PID=""
stop_nginx() {
    if [ -n "$NGINX_PID" ]; then
        kill "$NGINX_PID" 2>/dev/null || true
        wait "$NGINX_PID" 2>/dev/null || true
        NGINX_PID=""
    fi
}
trap 'stop_nginx; e2e_cleanup; rm -rf "$WORK"' EXIT
now_us() { echo $(($(date +%s%N) / 1000)); }

# --- the mirror, then nginx in front of it, then no cloud ------------------------------------
e2e_start_cloud "$WORK/cloud" 2>/dev/null
HOME="$WORK/maker" "$VEXACTL" --json mirror "$WORK/mirror" --only "$VERSION" >"$WORK/mirror.json" \
    2>"$WORK/mirror.err" || e2e_fail "vexactl mirror failed: $(tail -n 3 "$WORK/mirror.err")"
for f in ca.pem server.pem server.key; do cp "$WORK/cloud/$f" "$WORK/$f"; done
e2e_stop_cloud
image=$(sed -n "s/^[0-9a-f]\{64\}  \(.*\)$/\1/p" "$WORK/mirror/SHA256SUMS")
size=$(stat -c %s "$WORK/mirror/$image")

mkdir -p "$WORK/nginx/temp"
for _ in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 40000))
    cat >"$WORK/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections 1024; }
http {
    default_type application/octet-stream;
    types { application/json json; }
    log_format mirror '\$uri \$status \$body_bytes_sent \$request_time';
    access_log $WORK/nginx/access.log mirror;
    client_body_temp_path $WORK/nginx/temp/body;
    proxy_temp_path $WORK/nginx/temp/proxy;
    fastcgi_temp_path $WORK/nginx/temp/fastcgi;
    uwsgi_temp_path $WORK/nginx/temp/uwsgi;
    scgi_temp_path $WORK/nginx/temp/scgi;
    server {
        listen 127.0.0.1:$port ssl;
        ssl_certificate $WORK/server.pem;
        ssl_certificate_key $WORK/server.key;
        root $WORK/mirror;
        location ~ /\\. { deny all; }
    }
}
CONF
    "$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -e "$WORK/nginx/error.log" &
    NGINX_PID=$!
    # Up when the port answers and nginx still runs (one that could not take the port ends).
    if e2e_wait 10 "nginx" bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null \
        && sleep 0.3 && kill -0 "$NGINX_PID" 2>/dev/null; then
        break
    fi
    stop_nginx
done
[ -n "$NGINX_PID" ] || e2e_fail "nginx did not start: $(cat "$WORK/nginx/error.log")"
MIRROR_URL="https://127.0.0.1:$port/"

# One run of `machines` vexactl processes at once, each upgrading its own 8 fresh adapters from
# an empty HOME; prints the microseconds from the start of the first to the end of the last.
one_run() {
    local machines=$1 m i files pids=() t0
    rm -rf "$WORK/run"
    mkdir -p "$WORK/run"
    t0=$(now_us)
    for m in $(seq "$machines"); do
        mkdir -p "$WORK/run/home-$m"
        files=""
        for i in $(seq "$ADAPTERS"); do files+="${files:+:}$WORK/run/m$m-dev-$i.bin"; done
        env HOME="$WORK/run/home-$m" LD_PRELOAD="$PRELOAD" VEXA_EMU_STATE="$files" \
            VEXA_EMU_LATENCY_US=$LATENCY_US VEXA_EMU_ERASE_MS=$ERASE_MS VEXA_EMU_SPIN_US=0 \
            VEXA_MIRROR_URL="$MIRROR_URL" VEXA_CA_FILE="$WORK/ca.pem" \
            VEXA_MANIFEST_URL=https://firmware.example.invalid/manifest VEXA_APP_SECRET=CHANGE-ME \
            VEXA_CACHE_KEY=BenchCacheKey016 \
            "$VEXACTL" --json upgrade "$VERSION" --all --yes \
            >"$WORK/run/out-$m.json" 2>"$WORK/run/err-$m.txt" &
        pids+=($!)
    done
    for m in $(seq "$machines"); do
        wait "${pids[$((m - 1))]}" \
            || { echo "machine $m failed: $(tail -n 3 "$WORK/run/err-$m.txt")" >&2; exit 1; }
        grep -q '"failed":0' "$WORK/run/out-$m.json" || { echo "an adapter of machine $m failed" >&2; exit 1; }
    done
    echo $(($(now_us) - t0))
}

declare -A best
for machines in 1 "$MACHINES"; do
    best[$machines]=0
    for _ in $(seq "$RUNS"); do
        us=$(one_run "$machines")
        if [ "${best[$machines]}" = 0 ] || [ "$us" -lt "${best[$machines]}" ]; then
            best[$machines]=$us
        fi
    done
done
stop_nginx

# nginx's own time per image request, in ms ($request_time has millisecond resolution).
image_times=$(awk -v p="/$image" '$1 == p && $2 == 200 { print $4 * 1000 }' "$WORK/nginx/access.log")
image_requests=$(printf '%s\n' "$image_times" | grep -c . || true)
image_mean=$(printf '%s\n' "$image_times" | awk '{ s += $1 } END { if (NR) printf "%.1f", s / NR }')
image_max=$(printf '%s\n' "$image_times" | sort -n | tail -n 1)
if [ "${image_max:-0}" = 0 ]; then
    image_time="under 1 ms for every one (each logged as 0.000 s)"
else
    image_time="mean ${image_mean} ms, at most ${image_max} ms"
fi
catalogue_requests=$(awk '$1 == "/manifest.json" || $1 == "/SHA256SUMS"' "$WORK/nginx/access.log" | wc -l)
link_floor "$size" $LATENCY_US $ERASE_MS
ratio=$(awk -v a="${best[$MACHINES]}" -v b="${best[1]}" 'BEGIN { printf "%.3f", a / b }')

cat <<REPORT
mirror benchmark ($(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores, nginx $("$NGINX" -v 2>&1 | sed 's/.*nginx\///'), best of $RUNS)
upgrade to $VERSION ($size bytes) from an nginx mirror over HTTPS, ${ADAPTERS} adapters per process,
${LATENCY_US} us per exchange, ${ERASE_MS} ms per 128 KiB erase:
  T(1), 1 process:   $((best[1] / 1000)) ms
  T($MACHINES), $MACHINES processes: $((best[$MACHINES] / 1000)) ms
  T($MACHINES)/T(1) = $ratio (goal <= 1.10)
nginx, from its access log: $image_requests image requests, $catalogue_requests catalogue requests;
  its own time per image (\$request_time, whole milliseconds): $image_time
  the link floor of one device write: $floor_exchanges exchanges x ${LATENCY_US} us + flush + erase $floor_sectors x ${ERASE_MS} ms + sector 1 = $((floor_us / 1000)) ms
machine load at the end: $(cut -d' ' -f1-3 /proc/loadavg)
REPORT
awk -v r="$ratio" 'BEGIN { exit !(r <= 1.10) }' || { echo "T($MACHINES)/T(1) = $ratio, above 1.10" >&2; exit 3; }
