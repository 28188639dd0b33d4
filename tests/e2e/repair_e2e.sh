#!/usr/bin/env bash
# End-to-end repair: the real application on a private X server, the preload emulator and the
# local firmware cloud, driven like a person. The cable is pulled in the middle of Block 1's
# rewrite, and the device is plugged in again:
#   1. start: the device (5.6.0) and the catalogue appear
#   2. upgrade to the newest stable version; the preload library pulls the cable during the
#      write of Block 1's middle chunk
#   3. the failure box; Block 1 on the device holds the new firmware_info and erased settings
#   4. plugged in again: the window shows the device as needing repair (red hint line, no
#      version, upgrade button enabled)
#   5. upgrade again: no question, the success box
#   6. Block 1 equals the backup made before the first attempt in every byte outside
#      firmware_info, and describes the new firmware
# Screenshots of every step go to the output folder.
#
# usage: repair_e2e.sh <app> <preload library> <cloud program> <output folder>
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=driver.sh
. "$here/driver.sh"
# shellcheck source=manifest.sh
. "$here/manifest.sh"
e2e_begin e2e-repair "$@"

readonly BLOCK1_OFFSET=$((0x4000))
readonly BLOCK1_SIZE=16384
readonly RED_HINT="198,40,40"    # #C62828
readonly HINT_X0=20 HINT_Y0=190 HINT_X1=380 HINT_Y1=230
readonly STARTUP_S=60
readonly UPGRADE_S=120


home="$WORK/home"
device="$WORK/device.bin"
plugged="$WORK/plugged"
log="$OUT/app.log"
bytes_at() { e2e_bytes_at "$device" "$1" "$2"; }

e2e_start_x
e2e_start_cloud "$WORK/cloud"
e2e_cloud_get /manifest "$WORK/manifest.json" || e2e_fail "the cloud serves no manifest"
manifest_target "$WORK/manifest.json"
# The writes of an upgrade: the image with its 2-byte tail in 52-byte chunks, then Block 1.
cut_at=$(((target_size + 2 + 51) / 52 + BLOCK1_MIDDLE_CHUNK))
e2e_log "target: $target_version ($target_size bytes); the cable goes at write $cut_at"

# --- 1. start -------------------------------------------------------------------------------
export VEXA_CACHE_KEY="E2eTestCacheKey1"
touch "$plugged"
e2e_start_app "$home" "$device" "$log" \
    VEXA_EMU_ATTACHED_FILE="$plugged" VEXA_EMU_UNPLUG_AT_WRITE="$cut_at"
e2e_find_main_window
e2e_wait "$STARTUP_S" "device and catalogue shown (upgrade button enabled)" e2e_upgrade_enabled \
    || { shot no-device; e2e_fail "the window never offered the upgrade; see $OUT"; }
shot ready
old_major=$(printf '%d' "0x$(bytes_at $((BLOCK1_OFFSET + 1)) 1)")
dd if="$device" of="$WORK/settings-before.bin" bs=1 skip="$BLOCK1_OFFSET" count="$BLOCK1_SIZE" \
    status=none

# --- 2. upgrade, the cable goes ---------------------------------------------------------------
e2e_upgrade_to "$target_index" "$old_major" "$target_version" "$log"
e2e_wait "$UPGRADE_S" "the upgrade to fail" e2e_log_has "$log" "upgrade failed" \
    || { shot stuck; e2e_fail "the upgrade did not fail at the pulled cable"; }

# --- 3. the failure box and what the cut left -------------------------------------------------
e2e_close_box failure
e2e_wait 10 "the cable to be out" test ! -e "$plugged" || e2e_fail "the emulator did not pull the cable"
[ "$(bytes_at $((BLOCK1_OFFSET + 64)) 2)" = "55aa" ] \
    || e2e_fail "the cut should leave the new firmware_info in place"
[ "$(bytes_at $((BLOCK1_OFFSET + BLOCK1_SIZE - 1)) 1)" = "ff" ] \
    || e2e_fail "the cut should leave the end of Block 1 erased"
backup=$(find "$home/.vexatool/backups" -name 'block1_*_v5.6.0.bin' | sort | tail -n 1)
[ -n "$backup" ] || e2e_fail "no backup of Block 1 was made before the upgrade"
cmp -s "$backup" "$WORK/settings-before.bin" || e2e_fail "the backup is not the Block 1 read"
shot unplugged

# --- 4. plugged in again: needs repair ----------------------------------------------------------
touch "$plugged"
needs_repair_shown() {
    e2e_app_running || e2e_fail "the application ended early"
    e2e_log_has "$log" "needs repair" \
        && e2e_region_has_colour "$HINT_X0" "$HINT_Y0" "$HINT_X1" "$HINT_Y1" "$RED_HINT" \
        && e2e_upgrade_enabled
}
e2e_wait 20 "the device shown as needing repair" needs_repair_shown \
    || { shot no-repair; e2e_fail "the window did not offer the repair"; }
sleep 0.3
shot needs-repair

# --- 5. repair --------------------------------------------------------------------------------
e2e_click "$E2E_UPGRADE_X" "$E2E_UPGRADE_Y"
e2e_wait "$UPGRADE_S" "the repair's completion record" \
    e2e_log_has "$log" "固件升级完成: v$target_version" \
    || { shot repair-stuck; e2e_fail "the repair did not complete"; }
grep -q "修复 Block 1: 使用备份 $backup" "$log" || e2e_fail "the repair did not use $backup"
e2e_close_box success
e2e_wait 20 "the window to settle" e2e_upgrade_enabled || e2e_fail "no upgrade offered after repair"
sleep 1.5 # the monitor's next poll reports the new version
shot repaired
e2e_close_app "repair run"

# --- 6. the settings are back -------------------------------------------------------------------
dd if="$device" of="$WORK/settings-after.bin" bs=1 skip="$BLOCK1_OFFSET" count="$BLOCK1_SIZE" \
    status=none
cmp -s <(head -c 1 "$backup") <(head -c 1 "$WORK/settings-after.bin") \
    && cmp -s <(tail -c +67 "$backup") <(tail -c +67 "$WORK/settings-after.bin") \
    || e2e_fail "Block 1 differs from the backup outside firmware_info"
[ "$(bytes_at $((BLOCK1_OFFSET + 1)) 3)" != "$(od -An -tx1 -j 1 -N 3 "$backup" | tr -d ' \n')" ] \
    || e2e_fail "Block 1 still describes the old firmware"
e2e_log "PASS: cut in the middle of Block 1, shown as needing repair, repaired from $backup"
