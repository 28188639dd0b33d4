#!/usr/bin/env bash
# End-to-end: the real application on a private X server, an emulated device through the
# preload library and the local firmware cloud, driven with mouse and keyboard like a person.
#   1. start: the device and the catalogue appear (upgrade button turns blue)
#   2. select the newest stable version, press upgrade, confirm the major-version question
#   3. wait for the success box, close it, close the window with its ✕
#   4. the device's flash holds the served image with its tail and the new Block 1
#   5. a second start without the cloud shows the cached catalogue (orange indicator)
# Screenshots of every step go to the output folder.
#
# usage: upgrade_e2e.sh <app> <preload library> <cloud program> <output folder>
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=driver.sh
. "$here/driver.sh"
# shellcheck source=manifest.sh
. "$here/manifest.sh"
e2e_begin e2e "$@"

readonly BLOCK1_OFFSET=$((0x4000))
readonly BLOCK6_OFFSET=$((0x40000))
readonly ORANGE_CACHED="187,66,0" # #BB4200, the indicator of a cached catalogue
readonly STARTUP_S=60
readonly UPGRADE_S=120


home="$WORK/home"
device="$WORK/device.bin"

# Bytes of the device file as lower-case hex: bytes_at <offset> <count>
bytes_at() { e2e_bytes_at "$device" "$1" "$2"; }
le32() { printf '%02x%02x%02x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) \
    $(($1 >> 24 & 255)); }
ver_hex() {
    local a b c
    IFS=. read -r a b c <<<"${1#v}"
    printf '%02x%02x%02x' "$a" "$b" "$c"
}

e2e_start_x
e2e_start_cloud "$WORK/cloud"
e2e_cloud_get /manifest "$WORK/manifest.json" || e2e_fail "the cloud serves no manifest"

manifest_target "$WORK/manifest.json"
e2e_log "target: $target_version (list item $target_index, $target_size bytes, key $target_key)"

# --- 1. first start: device and catalogue --------------------------------------------------
export VEXA_CACHE_KEY="E2eTestCacheKey1" VEXA_BETA_CODE="E2EBETA1"
e2e_start_app "$home" "$device" "$OUT/app-first.log"
e2e_find_main_window
shot start
e2e_wait "$STARTUP_S" "device and catalogue shown (upgrade button enabled)" e2e_upgrade_enabled \
    || { shot no-device; e2e_fail "the window never offered the upgrade; see $OUT"; }
shot ready
old_version_hex=$(bytes_at $((BLOCK1_OFFSET + 1)) 3)
e2e_log "device ready, Block 1 version bytes $old_version_hex"

# --- 2. choose the target and upgrade ------------------------------------------------------
old_major=$(printf '%d' "0x${old_version_hex:0:2}")
e2e_upgrade_to "$target_index" "$old_major" "$target_version" "$OUT/app-first.log"
shot upgrading

# --- 3. success box, close ------------------------------------------------------------------
e2e_wait "$UPGRADE_S" "the device layer's completion record" \
    e2e_log_has "$OUT/app-first.log" "固件升级完成: v$target_version" \
    || { shot stuck; e2e_fail "no completion record; log: $(tail -n 20 "$OUT/app-first.log")"; }
e2e_close_box success
e2e_wait 20 "the window to settle with the device reconnected" e2e_upgrade_enabled \
    || { shot after-upgrade; e2e_fail "the window did not return to update_avail"; }
sleep 1.5 # the monitor's next poll reports the new version
shot after-upgrade
grep -q "upgrade finished" "$OUT/app-first.log" || e2e_fail "no \"upgrade finished\" record"
e2e_close_app "first run"
e2e_log "first run ended cleanly"

# --- 4. the device's flash ----------------------------------------------------------------
e2e_cloud_get "/download?key=$target_key" "$WORK/presigned.json" \
    || e2e_fail "the cloud gives no address for $target_key"
url=$(sed -n 's/.*"url" *: *"\([^"]*\)".*/\1/p' "$WORK/presigned.json")
curl --silent --show-error --fail --cacert "$VEXA_CA_FILE" -o "$WORK/served.bin" "$url" \
    || e2e_fail "cannot fetch the served image"
[ "$(stat -c %s "$WORK/served.bin")" = "$target_size" ] \
    || e2e_fail "served image is not $target_size bytes"
dd if="$device" of="$WORK/block6.bin" bs=4096 skip=$((BLOCK6_OFFSET / 4096)) \
    count=$(((target_size + 4095) / 4096)) status=none
truncate -s "$target_size" "$WORK/block6.bin"
cmp -s "$WORK/served.bin" "$WORK/block6.bin" || e2e_fail "Block 6 does not hold the served image"
[ "$(md5sum <"$WORK/block6.bin" | cut -d' ' -f1)" = "$target_md5" ] \
    || e2e_fail "Block 6's MD5 differs from the manifest's $target_md5"
[ "$(bytes_at $((BLOCK6_OFFSET + target_size)) 2)" = "55aa" ] \
    || e2e_fail "no 55 AA after the image in Block 6"
[ "$(bytes_at "$BLOCK1_OFFSET" 1)" = "55" ] || e2e_fail "Block 1 header is not 55"
[ "$(bytes_at $((BLOCK1_OFFSET + 1)) 3)" = "$(ver_hex "$target_version")" ] \
    || e2e_fail "Block 1 version bytes $(bytes_at $((BLOCK1_OFFSET + 1)) 3), want $target_version"
[ "$(bytes_at $((BLOCK1_OFFSET + 4)) 4)" = "$(le32 $((BLOCK6_OFFSET + 0x08000000)))" ] \
    || e2e_fail "Block 1 start address is not 0x08040000"
[ "$(bytes_at $((BLOCK1_OFFSET + 8)) 4)" = "$(le32 "$target_size")" ] \
    || e2e_fail "Block 1 image size $(bytes_at $((BLOCK1_OFFSET + 8)) 4), want $target_size"
[ "$(bytes_at $((BLOCK1_OFFSET + 64)) 2)" = "55aa" ] || e2e_fail "Block 1 firmware tail not 55 AA"
[ "$(bytes_at $((BLOCK1_OFFSET + 16383)) 1)" = "aa" ] || e2e_fail "Block 1 tail is not AA"
e2e_log "device holds $target_version: Block 6 matches the served image, Block 1 rewritten"

# --- 5. second start without the cloud ------------------------------------------------------
e2e_stop_cloud
[ -s "$home/.vexatool/cache/manifest.json" ] || e2e_fail "no manifest cache was written"
e2e_start_app "$home" "$device" "$OUT/app-offline.log" \
    VEXA_MANIFEST_URL="${E2E_CLOUD_URL}/manifest" VEXA_DOWNLOAD_URL="${E2E_CLOUD_URL}/download"
e2e_find_main_window
cached_shown() {
    e2e_app_running || e2e_fail "the application ended early"
    e2e_region_has_colour "$E2E_NET_LABEL_X0" "$E2E_NET_LABEL_Y0" "$E2E_NET_LABEL_X1" \
        "$E2E_NET_LABEL_Y1" "$ORANGE_CACHED"
}
e2e_wait "$STARTUP_S" "the orange cached-catalogue indicator" cached_shown \
    || { shot offline-no-cache; e2e_fail "the offline start did not show the cached catalogue"; }
e2e_wait 20 "device and cached catalogue (upgrade enabled)" e2e_upgrade_enabled \
    || { shot offline; e2e_fail "offline: no upgrade offered from the cached catalogue"; }
shot offline-cached
grep -q "manifest unreachable" "$OUT/app-offline.log" \
    || e2e_fail "the offline start did not log the unreachable manifest"
e2e_close_app "offline run"
e2e_log "PASS: upgraded to $target_version; offline start shows the cached catalogue"
