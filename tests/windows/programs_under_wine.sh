#!/usr/bin/env bash
# The Windows programs of the portable folder under wine, in a profile named outside the ANSI
# code page (wine_env.sh), against the stand-in hidapi.dll (the emulator, configured by the
# VEXA_EMU_* variables as the preload library is) and the local firmware cloud (the Linux
# build's vexa-fake-cloud):
#   0. settings: a planted \etc\...\vexatool.json ignored, the administrator's file in
#      ProgramData refused while others could change it; vexatool.exe --help as a message box
#      with the Windows places; the programs as shipped (the real hidapi.dll, which cannot start
#      under wine), vexactl and the window, say that the HID layer could not be started
#   1. vexactl list: the adapter, with its path as Windows gives it
#   2. vexactl catalogue: the published firmware, over TLS through schannel
#   3. vexactl upgrade: Block 6 holds the served image byte for byte, Block 1 is rewritten
#   4. a second vexactl while the first writes: refused, naming the first and its pid
#   5. the cable pulled during Block 1's rewrite: the write fails and the device needs repair;
#      the next upgrade repairs it, its settings back from the backup
#   5b. boot mode and data reset, the console's code page the same after vexactl as before
#   6. vexatool.exe on a private X server: the device and the catalogue shown (upgrade enabled);
#      a screenshot goes to the output folder
# usage: programs_under_wine.sh <portable folder> <stand-in hidapi.dll> <cloud program>
#                               <wine prefix> <output folder>
set -euo pipefail
[ $# -eq 5 ] || { echo "usage: programs_under_wine.sh <folder> <hidapi.dll> <cloud> <prefix> <out>" >&2; exit 2; }
here="$(cd "$(dirname "$0")" && pwd)"
PORTABLE=$1 STAND_IN=$2 CLOUD=$3 PREFIX=$4 OUT=$5
# shellcheck source=../e2e/driver.sh
. "$here/../e2e/driver.sh"
# shellcheck source=../e2e/manifest.sh
. "$here/../e2e/manifest.sh"
# shellcheck source=wine_env.sh
. "$here/wine_env.sh"

rm -rf "$OUT"
mkdir -p "$OUT"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/vexa-wine.XXXXXX")
trap 'e2e_cleanup; timeout 20 wineserver -k 2>/dev/null || true; rm -rf "$WORK"' EXIT
mkdir -p "$WORK/runtime" && chmod 700 "$WORK/runtime"
wine_env "$PREFIX" "$WORK/home"
mkdir -p "$HOME"
# Wine's own errors (a DLL not found, a crash) reach the programs' stderr, so that a failing
# step explains itself.
export WINEDEBUG="-all,err+all"
# One display for every wine process of the prefix, from the first on: a window program started
# into a wineserver that began without a display cannot create its window. A server left from an
# earlier run of this prefix is ended first for the same reason.
timeout 20 wineserver -k 2>/dev/null || true
timeout 60 wineserver -w 2>/dev/null || true
e2e_start_x

readonly BLOCK1_OFFSET=$((0x4000)) BLOCK6_OFFSET=$((0x40000))
readonly SERIAL_SHOWN="vid_0e3a&pid_b373" # the path's form on Windows

# The portable folder as shipped, with the stand-in in place of the real hidapi.dll.
app="$WORK/app"
cp -r "$PORTABLE" "$app"
cp "$STAND_IN" "$app/hidapi.dll"
device="$WORK/device.bin"
export VEXA_EMU_STATE VEXA_EMU_ATTACHED=1 VEXA_EMU_LATENCY_US=0 VEXA_EMU_ERASE_MS=0
VEXA_EMU_STATE=$(wine_path "$device")
bytes_at() { e2e_bytes_at "$device" "$1" "$2"; }

# vexactl.exe <args...>: its standard output in $WORK/out.txt, errors in $WORK/err.txt.
vexactl() {
    local status=0
    VEXA_CA_FILE=$WIN_CA timeout "$WINE_TEST_S" wine "$app/vexactl.exe" "$@" >"$WORK/out.txt" \
        2>"$WORK/err.txt" || status=$?
    tr -d '\r' <"$WORK/out.txt" >"$WORK/out.unix" && mv "$WORK/out.unix" "$WORK/out.txt"
    cp "$WORK/out.txt" "$OUT/vexactl-$1.out"
    cp "$WORK/err.txt" "$OUT/vexactl-$1.err"
    if [ "$status" -ne 0 ]; then
        {
            echo "vexactl $*: exit status $status"
            echo "--- its standard output:"
            cat "$WORK/out.txt"
            echo "--- its standard error (wine's own errors included):"
            cat "$WORK/err.txt"
            echo "---"
        } >&2
    fi
    return "$status"
}

e2e_start_cloud "$WORK/cloud"
export VEXA_CACHE_KEY="WineTestCacheKey" VEXA_BETA_CODE="WINEBETA"
# The programs read the cloud's CA as a Windows path; curl here reads it as it is.
WIN_CA=$(wine_path "$VEXA_CA_FILE")
e2e_cloud_get /manifest "$WORK/manifest.json" || e2e_fail "the cloud serves no manifest"
manifest_target "$WORK/manifest.json"

# --- 0. the account, and settings that no one but an administrator can plant ------------------
# The profile is named outside the ANSI code page (wine_env.sh); every step below keeps its
# files there.
profile="$WINEPREFIX/drive_c/users/$USER"
[ -d "$profile" ] || e2e_fail "the prefix has no profile folder for $USER"
acp=$(timeout 60 wine reg query 'HKLM\System\CurrentControlSet\Control\Nls\CodePage' /v ACP \
    | tr -d '\r' | awk '$1 == "ACP" { print $3 }')
[ "$acp" = 1252 ] || e2e_fail "the ANSI code page is '$acp', not 1252"
# setting_is <diagnose's line for the timeout>: what vexactl diagnose says of one setting.
setting_is() {
    vexactl diagnose || e2e_fail "vexactl diagnose failed"
    grep -qxF "$1" "$WORK/out.txt" || e2e_fail "diagnose does not say '$1': $(grep timeout_s "$WORK/out.txt")"
}
beside="timeout_s: 20  (from $(wine_path "$app")\\vexatool.json)"
# A file at \etc\... on the current drive, which any local user may create, is nobody's
# settings.
planted="$WINEPREFIX/drive_c/etc/vexa-firmware-tool"
mkdir -p "$planted"
printf '{ "timeout": 7, "proxy": "http://planted.invalid:1" }\n' >"$planted/vexatool.json"
setting_is "$beside"
grep -q 'planted' "$WORK/out.txt" && e2e_fail "diagnose shows the planted proxy"
# The administrator's file in ProgramData: refused while others could change it, read once only
# the administrators can.
machine="$WINEPREFIX/drive_c/ProgramData/Kestrune/Vexa Firmware Tool"
mkdir -p "$machine"
printf '{ "timeout": 9 }\n' >"$machine/vexatool.json"
chmod 0777 "$machine"
setting_is "$beside"
grep -q 'vexatool.json ignored: .* may be changed by Everyone' "$WORK/out.txt" \
    || e2e_fail "diagnose does not say why the world-writable file is ignored"
chmod 0755 "$machine"
chmod 0644 "$machine/vexatool.json"
setting_is 'timeout_s: 9  (from C:\ProgramData\Kestrune\Vexa Firmware Tool\vexatool.json)'
rm -rf "$planted" "$machine/vexatool.json"
e2e_log "settings: \\etc ignored, ProgramData refused while world-writable, read once not"

# vexatool.exe --help: a message box (closed here with Enter), and the same text on standard
# output where that leads to a file, with the Windows places of the files and the settings.
timeout "$WINE_TEST_S" wine "$app/vexatool.exe" --help >"$WORK/help.txt" 2>"$WORK/help.err" &
help_pid=$!
help_box() {
    local box
    box=$(xdotool search --name '^Vexa Firmware Tool$' 2>/dev/null | head -n 1)
    # No window manager here: the box gets the focus itself.
    [ -n "$box" ] && xdotool windowfocus --sync "$box" key Return 2>/dev/null
}
e2e_wait 60 "the --help message box" help_box || e2e_fail "vexatool.exe --help shows no message box"
e2e_wait 30 "vexatool.exe --help to end" eval '! e2e_alive $help_pid' \
    || e2e_fail "the --help message box did not close"
wait "$help_pid" || e2e_fail "vexatool.exe --help ended with $?: $(cat "$WORK/help.err")"
tr -d '\r' <"$WORK/help.txt" >"$OUT/vexatool-help.txt"
for want in 'Usage: vexatool.exe' "C:\\users\\$USER\\.vexatool\\cache" \
    'C:\ProgramData\Kestrune\Vexa Firmware Tool\vexatool.json' "$(wine_path "$app")\\vexatool.json"; do
    grep -qF "$want" "$OUT/vexatool-help.txt" || e2e_fail "vexatool.exe --help does not name $want"
done
grep -qE '~/|/etc/' "$OUT/vexatool-help.txt" && e2e_fail "vexatool.exe --help names Linux places"
e2e_log "--help: a message box with the Windows places"

# The real hidapi.dll cannot start under wine: the programs as shipped say so.
status=0
timeout "$WINE_TEST_S" wine "$PORTABLE/vexactl.exe" list >"$WORK/out.txt" 2>"$WORK/err.txt" || status=$?
[ "$status" = 1 ] || e2e_fail "vexactl list without a HID layer ended with $status, not 1"
grep -q 'USB HID layer of this computer could not be started' "$WORK/err.txt" \
    || e2e_fail "vexactl does not say the HID layer could not be started: $(cat "$WORK/err.txt")"
e2e_log "without a HID layer: $(grep -o 'The USB HID.*' "$WORK/err.txt" | head -c 100)"
# The window as shipped, once it has the catalogue (the indicator at the bottom left green),
# says it in red where it would wait for the adapter (the hint line below the picture).
VEXA_CA_FILE=$WIN_CA timeout "$WINE_TEST_S" wine "$PORTABLE/vexatool.exe" >"$OUT/vexatool-no-hid.log" 2>&1 &
E2E_APP_PID=$!
readonly HINT_Y=217 HINT_RED="198,40,40" NET_Y=603 NET_GREEN="45,121,49" # #C62828, #2D7931
says_no_hid() {
    e2e_alive "$E2E_APP_PID" || e2e_fail "vexatool.exe ended early: $(tail -n 5 "$OUT/vexatool-no-hid.log")"
    grep -q 'USB HID layer could not be started' "$OUT/vexatool-no-hid.log" || return 1
    local window X Y
    window=$(xdotool search --name "Vexa Firmware Tool" 2>/dev/null | head -n 1)
    [ -n "$window" ] || return 1
    eval "$(xdotool getwindowgeometry --shell "$window" | grep -E '^(X|Y)=')"
    e2e_region_has_colour $((X + 5)) $((Y + NET_Y - 10)) $((X + 90)) $((Y + NET_Y + 10)) "$NET_GREEN" \
        && e2e_region_has_colour $((X + 40)) $((Y + HINT_Y - 25)) $((X + 360)) $((Y + HINT_Y + 25)) "$HINT_RED"
}
e2e_wait "$WINE_TEST_S" "the window to say that the HID layer could not be started" says_no_hid \
    || { import -window root "$OUT/window-no-hid.png"; e2e_fail "the window does not say it"; }
import -window root "$OUT/window-no-hid.png"
e2e_stop_pid "$E2E_APP_PID"
E2E_APP_PID=""
e2e_log "without a HID layer the window says so too; screenshot $OUT/window-no-hid.png"

# --- 1. list ---------------------------------------------------------------------------------
vexactl list || e2e_fail "vexactl list failed: $(cat "$WORK/err.txt")"
grep -qF "$SERIAL_SHOWN" "$WORK/out.txt" || e2e_fail "list shows no Windows HID path: $(cat "$WORK/out.txt")"
e2e_log "list: $(head -n 3 "$WORK/out.txt" | tr '\n' ' ')"

# --- 2. catalogue ----------------------------------------------------------------------------
vexactl catalogue || e2e_fail "vexactl catalogue failed: $(cat "$WORK/err.txt")"
grep -qF "$target_version" "$WORK/out.txt" || e2e_fail "the catalogue lacks $target_version"
e2e_log "catalogue lists $target_version"

# --- 3. upgrade, byte for byte --------------------------------------------------------------
vexactl upgrade "$target_version" --yes || e2e_fail "upgrade failed: $(tail -n 5 "$WORK/err.txt")"
e2e_cloud_get "/download?key=$target_key" "$WORK/presigned.json" || e2e_fail "no address for $target_key"
url=$(sed -n 's/.*"url" *: *"\([^"]*\)".*/\1/p' "$WORK/presigned.json")
curl --silent --show-error --fail --cacert "$VEXA_CA_FILE" -o "$WORK/served.bin" "$url" \
    || e2e_fail "cannot fetch the served image"
dd if="$device" of="$WORK/block6.bin" bs=1 skip=$BLOCK6_OFFSET count="$target_size" status=none
cmp -s "$WORK/served.bin" "$WORK/block6.bin" || e2e_fail "Block 6 does not hold the served image"
[ "$(bytes_at $((BLOCK6_OFFSET + target_size)) 2)" = "55aa" ] || e2e_fail "no 55 AA after the image"
[ "$(bytes_at "$BLOCK1_OFFSET" 1)" = "55" ] || e2e_fail "Block 1 header is not 55"
e2e_log "upgrade: Block 6 holds the served $target_version ($target_size bytes) byte for byte"

# --- 4. the adapter lock between two processes ----------------------------------------------
# The first upgrade is held at its first flash write (the stand-in's pause file) for as long as
# the second takes to start and be refused, then let go: no step depends on how fast wine is.
pause="$WORK/pause"
touch "$pause"
( VEXA_CA_FILE=$WIN_CA VEXA_EMU_SHARED=1 VEXA_EMU_PAUSE_FILE=$(wine_path "$pause") \
      timeout 300 wine "$app/vexactl.exe" upgrade "$target_version" --yes \
      >"$WORK/first.out" 2>"$WORK/first.err" ) &
first=$!
first_writing() {
    e2e_alive "$first" || e2e_fail "the first upgrade ended before it wrote: $(cat "$WORK/first.err")"
    test -e "$pause.held"
}
e2e_wait 240 "the first upgrade to write" first_writing || e2e_fail "the first upgrade never wrote"
status=0
VEXA_CA_FILE=$WIN_CA VEXA_EMU_SHARED=1 timeout 240 wine "$app/vexactl.exe" upgrade "$target_version" --yes \
    >"$WORK/second.out" 2>"$WORK/second.err" || status=$?
rm -f "$pause"
refused=$(grep -ho "the adapter .* is in use by vexactl.exe (pid [0-9]*)" "$WORK/second.err" "$WORK/second.out" | head -n 1)
[ -n "$refused" ] || e2e_fail "the second vexactl was not refused (status $status): $(cat "$WORK/second.err")"
[ "$status" = 1 ] || e2e_fail "the refused second upgrade ended with $status, not 1"
wait "$first" || e2e_fail "the first upgrade failed: $(tail -n 5 "$WORK/first.err")"
cp "$WORK/second.err" "$OUT/lock-refused.err"
e2e_log "lock: $refused"

# --- 5. a cut and a repair --------------------------------------------------------------------
# The writes of an upgrade: the image with its 2-byte tail in 52-byte chunks, then Block 1; the
# cable goes in the middle of Block 1.
cut_at=$(((target_size + 2 + 51) / 52 + BLOCK1_MIDDLE_CHUNK))
status=0
VEXA_EMU_UNPLUG_AT_WRITE=$cut_at vexactl upgrade "$target_version" --yes || status=$?
[ "$status" = 1 ] || e2e_fail "the cut upgrade ended with $status, not 1"
vexactl list || true
grep -qi "repair" "$WORK/out.txt" || e2e_fail "after the cut the device does not need repair: $(cat "$WORK/out.txt")"
e2e_log "cut: the write failed, the device needs repair"
vexactl upgrade "$target_version" --yes || e2e_fail "the repair failed: $(tail -n 5 "$WORK/err.txt")"
vexactl list
grep -qi "repair" "$WORK/out.txt" && e2e_fail "still needs repair after the repairing upgrade"
dd if="$device" of="$WORK/block6.bin" bs=1 skip=$BLOCK6_OFFSET count="$target_size" status=none
cmp -s "$WORK/served.bin" "$WORK/block6.bin" || e2e_fail "Block 6 after the repair is not the image"
e2e_log "repair: the device holds $target_version again"

# --- 5b. boot mode and data reset, with the console's code page kept ------------------------------
# Run from cmd in a console (a pseudo-terminal): the code page after vexactl is the one before.
pages=$(VEXA_CA_FILE=$WIN_CA timeout "$WINE_TEST_S" script -qec \
    "wine cmd /c 'chcp & $(wine_path "$app")\\vexactl.exe boot-mode 3 & chcp'" /dev/null \
    | tr -d '\r' | sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g' | tee "$OUT/console.txt" \
    | grep -o 'code page: [0-9]*' | sort -u)
[ "$(wc -l <<<"$pages")" = 1 ] || e2e_fail "vexactl changed the console's code page: $pages"
[ "$(bytes_at $((BLOCK1_OFFSET + 130)) 1)" = "03" ] || e2e_fail "boot mode 3 was not written"
e2e_log "boot mode 3 written; the console kept its $pages"
vexactl reset-data --yes || e2e_fail "reset-data failed: $(tail -n 5 "$WORK/err.txt")"
[ "$(bytes_at $((BLOCK1_OFFSET + 130)) 1)" = "00" ] || e2e_fail "the reset kept boot mode 3"
dd if="$device" of="$WORK/block6.bin" bs=1 skip=$BLOCK6_OFFSET count="$target_size" status=none
cmp -s "$WORK/served.bin" "$WORK/block6.bin" || e2e_fail "the reset changed the firmware"
backups=$(find "$profile/.vexatool/backups" -name 'block1_*.bin' | wc -l)
[ "$backups" -ge 4 ] || e2e_fail "only $backups backups in $profile/.vexatool/backups"
e2e_log "reset: the firmware kept, boot mode back to 0; $backups backups in the profile"

# --- 6. the window ---------------------------------------------------------------------------
VEXA_CA_FILE=$WIN_CA timeout "$WINE_TEST_S" wine "$app/vexatool.exe" >"$OUT/vexatool.log" 2>&1 &
E2E_APP_PID=$!
# The upgrade button, in the window wine placed on the screen, is blue once a device and a
# catalogue version are there.
shown() {
    e2e_alive "$E2E_APP_PID" || e2e_fail "vexatool.exe ended early: $(tail -n 5 "$OUT/vexatool.log")"
    local window x y
    window=$(xdotool search --name "Vexa Firmware Tool" 2>/dev/null | head -n 1)
    [ -n "$window" ] || return 1
    eval "$(xdotool getwindowgeometry --shell "$window" | grep -E '^(X|Y)=')"
    x=$X y=$Y
    e2e_region_has_colour $((x + E2E_UPGRADE_X - 60)) $((y + E2E_UPGRADE_Y - 10)) \
        $((x + E2E_UPGRADE_X + 60)) $((y + E2E_UPGRADE_Y + 10)) "$E2E_BLUE_ENABLED"
}
e2e_wait "$WINE_TEST_S" "the window with the device and catalogue (upgrade enabled)" shown \
    || { cp "$WORK/screen.png" "$OUT/window-failed.png" 2>/dev/null; e2e_fail "the window never offered the upgrade"; }
import -window root "$OUT/window.png"
e2e_log "window: device and catalogue shown; screenshot $OUT/window.png"
e2e_stop_pid "$E2E_APP_PID"
E2E_APP_PID=""
e2e_log "PASS"
