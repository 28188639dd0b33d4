#!/usr/bin/env bash
# A screen reader on the real stack: Orca on the AT-SPI bus of a private session bus, the real
# window on a private X server with an emulated device and the local firmware cloud, driven by
# the keyboard alone. What Orca says is read from its debug output ("SPEECH OUTPUT" records;
# speech itself is off, there is no sound here), and checked:
#   - each status is said once, as it happens, wherever the focus is: the device arriving,
#     the network state, the device unplugged and plugged in again, "saved", each phase of an
#     upgrade;
#   - the hint line is reached with Tab;
#   - an arrow on the closed language list changes nothing;
#   - after starting an upgrade the focus is on the progress bar, not on the language list;
#   - the major-version question's buttons are in the window's language;
#   - the title bar's menu opens on its first item.
# The transcript (everything Orca said, in order) goes to <output folder>/transcript.txt.
#
# usage: screen_reader_e2e.sh <app> <preload library> <cloud program> <output folder> <language>
set -euo pipefail

# Orca and the application meet on a session bus of their own, which ends with this script.
if [ -z "${VEXA_E2E_SESSION_BUS:-}" ]; then
    export VEXA_E2E_SESSION_BUS=1
    exec dbus-run-session -- bash "$0" "$@"
fi

here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=driver.sh
. "$here/driver.sh"
# shellcheck source=manifest.sh
. "$here/manifest.sh"
[ $# -eq 5 ] || { echo "usage: $0 <app> <preload> <cloud> <output folder> <language>" >&2; exit 2; }
language=$5
# Qt's own buttons, from Qt's translations.
case "$language" in
    en-US) yes_button=Yes no_button=No ;;
    de-DE) yes_button=Ja no_button=Nein ;;
    *) echo "$0: the languages checked here are en-US and de-DE" >&2; exit 2 ;;
esac
e2e_begin screen-reader "$1" "$2" "$3" "$4"

readonly STARTUP_S=60
readonly SPEECH_S=30
readonly UPGRADE_S=120
home="$WORK/home"
device="$WORK/device.bin"
attached="$WORK/attached"
speech="$WORK/orca.debug"
transcript="$OUT/transcript.txt"
ORCA_PID=""

# Orca's settings, caches and GSettings stay in this run's folder.
export XDG_CONFIG_HOME="$WORK/config" XDG_DATA_HOME="$WORK/data" XDG_CACHE_HOME="$WORK/cache"
export XDG_RUNTIME_DIR="$WORK/runtime"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$WORK/orca-prefs" "$home/.vexatool"

# The upgrade button is blue (enabled): looked for across the button, since its text, in any
# language, may cover any one pixel.
upgrade_offered() {
    e2e_app_running || e2e_fail "the application ended early"
    e2e_region_has_colour 30 496 370 530 "$E2E_BLUE_ENABLED"
}

stop_orca() { e2e_stop_pid "$ORCA_PID"; ORCA_PID=""; }
# The accessibility bus, started here in a process group of its own (rather than by the session
# bus on demand) so that it and its registry end with the run and hold none of its output open.
A11Y_BUS_PID=""
stop_a11y_bus() {
    [ -n "$A11Y_BUS_PID" ] && kill -KILL -- "-$A11Y_BUS_PID" 2>/dev/null
    A11Y_BUS_PID=""
}
finish() {
    local status=$?
    stop_orca
    e2e_cleanup
    stop_a11y_bus
    [ -n "${VEXA_E2E_KEEP:-}" ] || rm -rf "$WORK"
    exit "$status"
}
trap finish EXIT

# A text of the window's catalogue in the run's language: text <key>
text() {
    /usr/bin/python3 -c 'import json, sys
table = json.load(open(sys.argv[1]))
print(table[sys.argv[2]].get(sys.argv[3]) or table["en-US"][sys.argv[3]])' \
        "$here/../../src/i18n/translations.json" "$language" "$1"
}

# Everything Orca said so far, one utterance a line.
said() { sed -n "s/^.* - SPEECH OUTPUT: '\(.*\)' *{.*$/\1/p" "$speech" 2>/dev/null; }
# How often Orca presented a notification with exactly this text.
# (Orca ends an utterance with a full stop unless it ends in one already, or in "…".)
notified_count() { said | grep -cxF -e "notification $1" -e "notification $1." || true; }
notified() { [ "$(notified_count "$1")" -ge 1 ]; }
# Whether an utterance starting with this text was said after utterance number $2.
said_after() { said | tail -n +"$(($2 + 1))" | grep -qF -- "$1"; }
utterances() { said | wc -l; }
# Predicates for e2e_wait, which runs its command again on every poll.
# Something more than the echo of a key ("tab ", "return ": Orca's key echo ends in a space).
said_more_than() { said | tail -n +"$(($1 + 1))" | grep -qv ' $'; }
notified_more_than() { [ "$(notified_count "$1")" -gt "$2" ]; }
wait_notified() {
    e2e_wait "$SPEECH_S" "Orca to say \"$1\"" notified "$1" || {
        shot "not-said"
        e2e_fail "Orca never said \"$1\"; it said: $(said | tail -n 8 | tr '\n' '|')"
    }
}
wait_said_after() {
    e2e_wait "$SPEECH_S" "Orca to say \"$1\"" said_after "$1" "$2" || {
        shot "not-said"
        e2e_fail "Orca did not say \"$1\" after the key; it said: $(said | tail -n +"$(($2 + 1))" | tr '\n' '|')"
    }
}
# Presses keys in the main window and waits until Orca has said something about it.
press() {
    local before
    before=$(utterances)
    e2e_key "$E2E_MAIN_WINDOW" "$@"
    e2e_wait "$SPEECH_S" "Orca to answer the key $*" said_more_than "$before" \
        || e2e_fail "Orca said nothing after the key $*"
}

e2e_start_x
e2e_start_cloud "$WORK/cloud"
e2e_cloud_get /manifest "$WORK/manifest.json" || e2e_fail "the cloud serves no manifest"
manifest_target "$WORK/manifest.json"
printf '{"language": "%s"}\n' "$language" >"$home/.vexatool/settings.json"

setsid /usr/libexec/at-spi-bus-launcher --launch-immediately >"$WORK/a11y-bus.log" 2>&1 &
A11Y_BUS_PID=$!

# Orca, with speech and braille off: it still records everything it would say. Its debug
# output is written through a buffer that fills only with many events; opened line-buffered,
# each record is there to read as soon as it is written.
/usr/bin/python3 -c '
import builtins, runpy, sys
real_open = builtins.open
def line_buffered(file, mode="r", *args, **kwargs):
    if file == sys.argv[-1] and "w" in mode:
        return real_open(file, mode, 1, *args, **kwargs)
    return real_open(file, mode, *args, **kwargs)
builtins.open = line_buffered
sys.argv[0] = "orca"
runpy.run_path("/usr/bin/orca", run_name="__main__")' \
    --replace --disable speech --disable braille --user-prefs "$WORK/orca-prefs" \
    --debug-file "$speech" >"$WORK/orca.log" 2>&1 &
ORCA_PID=$!
e2e_wait "$STARTUP_S" "Orca to start" grep -qs "ORCA: ATSPI registry initialized" "$speech" \
    || e2e_fail "Orca did not start: $(tail -n 5 "$WORK/orca.log")"

# The device arrives after the window has started, as a user plugs it in.
export VEXA_CACHE_KEY="E2eTestCacheKey1"
e2e_start_app "$home" "$device" "$OUT/app.log" VEXA_EMU_ATTACHED_FILE="$attached" \
    VEXA_EMU_LATENCY_US=2000
e2e_find_main_window
touch "$attached"
# The serial line; Orca says runs of spaces as one.
sn_prefix=$(text label.sn_prefix | sed 's/ *$//')
sn_line() { said | grep -F "notification $sn_prefix" | head -n 1; }
device_arrival_said() { [ -n "$(sn_line)" ]; }
e2e_wait "$STARTUP_S" "the device's arrival said" device_arrival_said \
    || e2e_fail "the device's arrival was not said: $(said | tr '\n' '|')"
device_said=$(sn_line)
device_said=${device_said#notification }
device_said=${device_said%.}
wait_notified "$(text net.online)"
e2e_wait "$STARTUP_S" "device and catalogue (upgrade enabled)" upgrade_offered \
    || { shot no-device; e2e_fail "the window never offered the upgrade"; }
shot ready
xdotool windowfocus --sync "$E2E_MAIN_WINDOW"
e2e_wait "$SPEECH_S" "Orca to find the window" said_after "$(text app.title)" 0 \
    || e2e_fail "Orca did not take the window's focus"

# --- Unplugged and plugged in again, each said once. ---------------------------------------
unplugged_before=$(notified_count "$(text label.waiting)")
rm -f "$attached"
e2e_wait "$STARTUP_S" "the unplugged device said" \
    notified_more_than "$(text label.waiting)" "$unplugged_before" \
    || e2e_fail "the unplugged device was not said: $(said | tail -n 8 | tr '\n' '|')"
touch "$attached"
e2e_wait "$STARTUP_S" "the device again" notified_more_than "$device_said" 1 \
    || e2e_fail "the device's return was not said: $(said | tail -n 8 | tr '\n' '|')"
e2e_wait "$STARTUP_S" "the upgrade offered again" upgrade_offered \
    || e2e_fail "the window did not offer the upgrade again"

# Tab until Orca names the control: focus_on <text>
focus_on() {
    local n
    for _ in $(seq 14); do
        n=$(utterances)
        press Tab
        said_after "$1" "$n" && return 0
    done
    e2e_fail "Tab never reached \"$1\"; Orca said: $(said | tail -n 14 | tr '\n' '|')"
}

# --- The hint line with Tab. ----------------------------------------------------------------
focus_on "$device_said"

# --- Boot mode: browse with an arrow, save with Enter; "saved" said once. ------------------
focus_on "$(text label.boot_mode)"
press Down
press Return
wait_notified "$(text msg.boot_mode_saved)"

# --- The closed language list: an arrow browses, leaving it changes nothing. ---------------
focus_on "$(text a11y.language)"
press Down
n=$(utterances)
press Tab # leaving the list: the window stays in its language
wait_said_after "$(text a11y.minimize)" "$n"

# --- The title bar's menu opens on its first item. -----------------------------------------
focus_on "$(text btn.upgrade)"
n=$(utterances)
press shift+F10
wait_said_after "$(text menu.copy_report)" "$n"
e2e_key "$E2E_MAIN_WINDOW" Escape
e2e_wait 10 "the menu to close" e2e_no_dialog || e2e_fail "Escape did not close the menu"

# --- The upgrade, started from the keyboard on the upgrade button. -------------------------
n=$(utterances)
press space
old_major=$(printf '%d' "0x$(e2e_bytes_at "$device" $((0x4000 + 1)) 1)")
if [ "$old_major" != "${target_version%%.*}" ]; then
    e2e_wait 20 "the major-version question" e2e_has_dialog || e2e_fail "no question"
    question=$(e2e_dialog)
    shot question
    # No is the default; Yes is one step to its left.
    wait_said_after "$no_button push button" "$n"
    n=$(utterances)
    e2e_key "$question" Left
    wait_said_after "$yes_button push button" "$n"
    n=$(utterances)
    e2e_key "$question" space
fi
e2e_wait 20 "the upgrade to start" e2e_log_has "$OUT/app.log" "upgrade started" \
    || e2e_fail "the upgrade did not start"
# Back in the window (without a window manager here, nothing gives it the focus again after
# the question): Orca says where the focus is.
e2e_wait 10 "the question to close" e2e_no_dialog || e2e_fail "the question stayed open"
xdotool windowfocus --sync "$E2E_MAIN_WINDOW"
wait_said_after "$(text a11y.progress)" "$n"
shot upgrading
for phase in label.downloading label.flashing label.verifying; do
    e2e_wait "$UPGRADE_S" "the phase $phase said" notified "$(text "$phase")" \
        || e2e_fail "the phase \"$(text "$phase")\" was not said: $(said | tail -n 8 | tr '\n' '|')"
done
e2e_close_box success

# --- Once each, and the focus never on the language list while the upgrade ran. -----------
for key in msg.boot_mode_saved net.online label.downloading label.flashing label.verifying; do
    count=$(notified_count "$(text "$key")")
    [ "$count" = 1 ] || e2e_fail "\"$(text "$key")\" was said $count times"
done
[ "$(notified_count "$(text label.waiting)")" = $((unplugged_before + 1)) ] \
    || e2e_fail "the unplugged device was said more than once"
started=$(said | grep -nF "$(text a11y.progress)" | head -n 1 | cut -d: -f1)
if said | tail -n +"$started" | grep -qF "$(text a11y.language)"; then
    e2e_fail "the focus went to the language list during the upgrade"
fi
said >"$transcript"
e2e_close_app "screen-reader run"
e2e_log "PASS ($language): every status said once; transcript in $transcript"
