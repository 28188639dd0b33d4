# Shell functions that drive the real application from outside, as a person would: a private
# X server (Xvfb), the local firmware cloud, the application under the preload emulator, the
# mouse and keyboard through xdotool, and screenshots through ImageMagick. Sourced by the
# end-to-end test and by the whole-tool benchmark; bash only.
#
# The caller sets APP, PRELOAD and CLOUD (the three programs) and WORK (a scratch folder) and
# calls e2e_cleanup from its EXIT trap.

# The window's fixed layout (400 x 620, frameless), in window coordinates. The window is moved
# to the screen's top-left corner, so these are screen coordinates as well.
readonly E2E_WIN_W=400
readonly E2E_WIN_H=620
readonly E2E_CLOSE_X=380 E2E_CLOSE_Y=18             # the ✕ in the title bar
readonly E2E_VERSION_LIST_X=280 E2E_VERSION_LIST_Y=252  # the target version list
readonly E2E_UPGRADE_X=200 E2E_UPGRADE_Y=513        # upgrade button: y 492 to 534
readonly E2E_REST_X=200 E2E_REST_Y=330            # blank space above the notes
readonly E2E_NET_LABEL_X0=10 E2E_NET_LABEL_Y0=590   # status bar text, left part
readonly E2E_NET_LABEL_X1=200 E2E_NET_LABEL_Y1=616
# Colours of the window's style.
readonly E2E_BLUE_ENABLED="25,118,210"  # #1976D2: an enabled upgrade button
readonly E2E_GREY_DISABLED="200,200,200" # #C8C8C8: a disabled button

E2E_XVFB_PID=""
E2E_CLOUD_PID=""
E2E_APP_PID=""
E2E_MAIN_WINDOW=""
E2E_CLOUD_URL=""
E2E_APP_LOG=""

# The common start of an end-to-end script: takes its four arguments (APP, PRELOAD, CLOUD, OUT),
# empties OUT, makes WORK with a private runtime folder, and cleans up at exit.
# usage: e2e_begin <name> "$@"
e2e_begin() {
    local name=$1
    shift
    [ $# -eq 4 ] || { echo "usage: $name <app> <preload library> <cloud program> <output folder>" >&2; exit 2; }
    APP=$1 PRELOAD=$2 CLOUD=$3 OUT=$4
    rm -rf "$OUT"
    mkdir -p "$OUT"
    WORK=$(mktemp -d "${TMPDIR:-/tmp}/vexa-$name.XXXXXX")
    mkdir -p "$WORK/runtime"
    chmod 700 "$WORK/runtime"
    trap 'e2e_cleanup; rm -rf "$WORK"' EXIT
}

e2e_log() { printf '%s e2e: %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
e2e_fail() {
    e2e_log "FAIL: $*"
    if [ -n "$E2E_APP_LOG" ] && [ -s "$E2E_APP_LOG" ]; then
        e2e_log "last records of $E2E_APP_LOG:"
        tail -n 15 "$E2E_APP_LOG" >&2
    fi
    exit 1
}

# Polls a command until it succeeds: e2e_wait <seconds> <what> <command...>
e2e_wait() {
    local limit=$1 what=$2
    shift 2
    local deadline=$((SECONDS + limit))
    until "$@"; do
        if [ "$SECONDS" -ge "$deadline" ]; then
            e2e_log "timed out after ${limit} s waiting for: $what"
            return 1
        fi
        sleep 0.1
    done
}

e2e_stop_pid() {
    local pid=$1
    [ -n "$pid" ] || return 0
    if e2e_alive "$pid"; then
        kill -TERM "$pid" 2>/dev/null || true
        local i
        for i in $(seq 50); do
            e2e_alive "$pid" || break
            sleep 0.1
        done
        e2e_alive "$pid" && kill -KILL "$pid" 2>/dev/null
    fi
    wait "$pid" 2>/dev/null || true
}

e2e_cleanup() {
    e2e_stop_pid "$E2E_APP_PID"
    E2E_APP_PID=""
    e2e_stop_pid "$E2E_CLOUD_PID"
    E2E_CLOUD_PID=""
    e2e_stop_pid "$E2E_XVFB_PID"
    E2E_XVFB_PID=""
}

# Starts Xvfb on a free display and exports DISPLAY. Without -noreset the server starts over
# whenever its last client leaves, and an application started in that moment finds no display.
e2e_start_x() {
    local fd_file="$WORK/xvfb.display"
    rm -f "$fd_file"
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$fd_file" 2>"$WORK/xvfb.log" &
    E2E_XVFB_PID=$!
    e2e_wait 20 "the X server" test -s "$fd_file" || e2e_fail "Xvfb did not start"
    export DISPLAY=":$(head -n1 "$fd_file")"
    e2e_wait 10 "the X server to answer" xdotool getdisplaygeometry >/dev/null 2>&1 \
        || e2e_fail "Xvfb on $DISPLAY does not answer"
    e2e_log "X server on $DISPLAY"
}

# Starts the local cloud with its state in $1 and sources its settings.
e2e_start_cloud() {
    local state=$1
    "$CLOUD" --state "$state" >"$WORK/cloud.log" 2>&1 &
    E2E_CLOUD_PID=$!
    e2e_wait 30 "the cloud's settings file" test -s "$state/env" \
        || e2e_fail "the cloud did not start: $(cat "$WORK/cloud.log")"
    # shellcheck disable=SC1091
    . "$state/env"
    E2E_CLOUD_URL="${VEXA_MANIFEST_URL%/manifest}"
    e2e_log "cloud at $E2E_CLOUD_URL"
}

e2e_stop_cloud() {
    e2e_stop_pid "$E2E_CLOUD_PID"
    E2E_CLOUD_PID=""
}

# Starts the application: e2e_start_app <home> <device file> <stderr log> [VAR=value...]
e2e_start_app() {
    local home=$1 device=$2 log=$3
    shift 3
    mkdir -p "$home"
    E2E_APP_LOG=$log
    env HOME="$home" XDG_RUNTIME_DIR="$WORK/runtime" \
        LD_PRELOAD="$PRELOAD" VEXA_EMU_STATE="$device" VEXA_EMU_ATTACHED=1 \
        VEXA_EMU_LATENCY_US=0 VEXA_EMU_ERASE_MS=0 QT_QPA_PLATFORM=xcb "$@" \
        "$APP" 2>"$log" &
    E2E_APP_PID=$!
}

# Closes the application with the ✕ in its title bar and expects it to end with status 0
# within 30 s: e2e_close_app <what the run was, for the failure text>
e2e_close_app() {
    local what=$1 status=0
    e2e_click "$E2E_CLOSE_X" "$E2E_CLOSE_Y"
    e2e_wait 30 "the application to end" e2e_app_ended \
        || e2e_fail "the application did not end after ✕"
    wait "$E2E_APP_PID" || status=$?
    E2E_APP_PID=""
    [ "$status" = 0 ] || e2e_fail "the $what ended with status $status"
}

# A process of ours that has ended stays a zombie until waited for; that counts as ended.
e2e_alive() {
    [ -n "$1" ] && [ -r "/proc/$1/stat" ] \
        && ! grep -q '^[0-9]* ([^)]*) Z' "/proc/$1/stat" 2>/dev/null
}
e2e_app_running() { e2e_alive "$E2E_APP_PID"; }
e2e_app_ended() { ! e2e_alive "$E2E_APP_PID"; }

# The application's visible top-level windows of the given size ("WxH"), one id a line.
e2e_windows_sized() {
    local size=$1 id
    for id in $(xdotool search --onlyvisible --pid "$E2E_APP_PID" 2>/dev/null); do
        if xdotool getwindowgeometry "$id" 2>/dev/null | grep "Geometry: $size$" >/dev/null; then
            echo "$id"
        fi
    done
}

# Any visible top-level window of the application other than the main window: a dialog.
e2e_dialog() {
    local id
    for id in $(xdotool search --onlyvisible --pid "$E2E_APP_PID" 2>/dev/null); do
        [ "$id" = "$E2E_MAIN_WINDOW" ] && continue
        # Qt keeps small helper windows (1 x 1 and the like) that are not dialogs.
        if xdotool getwindowgeometry "$id" 2>/dev/null \
            | grep -E 'Geometry: ([0-9]{3,})x([0-9]{2,})$' >/dev/null; then
            echo "$id"
            return 0
        fi
    done
    return 1
}
e2e_no_dialog() { ! e2e_dialog >/dev/null; }
e2e_has_dialog() { e2e_dialog >/dev/null; }

# Waits for the main window, moves it to 0,0 and sets E2E_MAIN_WINDOW.
e2e_find_main_window() {
    e2e_wait 30 "the main window" e2e_main_window_shown \
        || e2e_fail "no ${E2E_WIN_W}x${E2E_WIN_H} window appeared"
    E2E_MAIN_WINDOW=$(e2e_windows_sized "${E2E_WIN_W}x${E2E_WIN_H}" | sed -n 1p)
    xdotool windowmove --sync "$E2E_MAIN_WINDOW" 0 0
    xdotool windowfocus --sync "$E2E_MAIN_WINDOW" 2>/dev/null || true
    e2e_log "main window $E2E_MAIN_WINDOW at 0,0"
}
e2e_main_window_shown() {
    e2e_app_running || e2e_fail "the application ended early"
    [ -n "$(e2e_windows_sized "${E2E_WIN_W}x${E2E_WIN_H}")" ]
}

# Saves a screenshot of the window and of an open dialog (which may reach beyond the window):
# e2e_shot <file.png>
e2e_shot() {
    local w=$E2E_WIN_W h=$E2E_WIN_H dialog X Y WIDTH HEIGHT
    if dialog=$(e2e_dialog); then
        eval "$(xdotool getwindowgeometry --shell "$dialog" | grep -E '^(X|Y|WIDTH|HEIGHT)=[0-9]+$')"
        [ $((X + WIDTH)) -gt "$w" ] && w=$((X + WIDTH))
        [ $((Y + HEIGHT)) -gt "$h" ] && h=$((Y + HEIGHT))
    fi
    import -window root -crop "${w}x${h}+0+0" +repage "$1" 2>/dev/null
}

# The colour "R,G,B" of one screen pixel.
e2e_pixel() {
    import -window root -crop "1x1+$1+$2" -depth 8 txt:- 2>/dev/null \
        | sed -n '2s/^[^(]*(\([0-9]*\),\([0-9]*\),\([0-9]*\).*/\1,\2,\3/p'
}
e2e_pixel_is() { [ "$(e2e_pixel "$1" "$2")" = "$3" ]; }

# True when the rectangle x0,y0 - x1,y1 holds a pixel within 24 per channel of "R,G,B". awk
# reads to the end: an early exit would fail import with SIGPIPE under pipefail.
e2e_region_has_colour() {
    local x0=$1 y0=$2 x1=$3 y1=$4 colour=$5
    local r g b
    IFS=, read -r r g b <<<"$colour"
    import -window root -crop "$((x1 - x0))x$((y1 - y0))+$x0+$y0" -depth 8 txt:- 2>/dev/null \
        | awk -v r="$r" -v g="$g" -v b="$b" -F'[(),]' '
            NR > 1 {
                dr = $3 - r; dg = $4 - g; db = $5 - b
                if (dr < 0) dr = -dr; if (dg < 0) dg = -dg; if (db < 0) db = -db
                if (dr <= 24 && dg <= 24 && db <= 24) found = 1
            }
            END { exit !found }'
}

# The upgrade button is enabled (blue): a device is known and a firmware entry selected.
e2e_upgrade_enabled() {
    e2e_app_running || e2e_fail "the application ended early"
    e2e_pixel_is "$E2E_UPGRADE_X" "$E2E_UPGRADE_Y" "$E2E_BLUE_ENABLED"
}

# Clicks, then rests the pointer on an inert spot so that no hover colour hides a state.
e2e_click() {
    xdotool mousemove --sync "$1" "$2" click 1
    xdotool mousemove --sync "$E2E_REST_X" "$E2E_REST_Y"
}

# Presses a key in whatever window has the keyboard focus: e2e_key <window> <keys...>
e2e_key() {
    local window=$1
    shift
    xdotool windowfocus --sync "$window" 2>/dev/null || true
    xdotool key --clearmodifiers "$@"
}

e2e_log_has() { grep -q -- "$2" "$1" 2>/dev/null; }

# A numbered screenshot of the current step in $OUT: shot <name>
E2E_STEP=0
shot() {
    E2E_STEP=$((E2E_STEP + 1))
    local file
    file=$(printf '%s/%02d-%s.png' "$OUT" "$E2E_STEP" "$1")
    e2e_shot "$file" || e2e_log "screenshot $file failed"
}

# Bytes of a file as lower-case hex: e2e_bytes_at <file> <offset> <count>
e2e_bytes_at() { od -An -tx1 -v -j "$2" -N "$3" "$1" | tr -d ' \n'; }

# Takes item <index> of the version list, presses upgrade and answers the major-version
# question when the majors differ: e2e_upgrade_to <index> <device major> <target version> <log>
e2e_upgrade_to() {
    local index=$1 old_major=$2 target=$3 log=$4
    if [ "$index" -gt 0 ]; then
        # Open the list, go to its top and down to the target, take it.
        e2e_click "$E2E_VERSION_LIST_X" "$E2E_VERSION_LIST_Y"
        sleep 0.5
        xdotool key --clearmodifiers Home
        for _ in $(seq "$index"); do xdotool key --clearmodifiers Down; done
        xdotool key --clearmodifiers Return
        shot target-selected
    fi
    e2e_click "$E2E_UPGRADE_X" "$E2E_UPGRADE_Y"
    if [ "$old_major" != "${target%%.*}" ]; then
        e2e_wait 20 "the major-version question" e2e_has_dialog || {
            shot no-question
            e2e_fail "no confirmation question for $old_major.x -> $target"
        }
        local question
        question=$(e2e_dialog)
        shot question
        # No is the default button; Yes by its mnemonic.
        e2e_key "$question" alt+y
        e2e_wait 10 "the question to close" e2e_no_dialog || {
            shot question-stuck
            e2e_fail "the question did not take alt+Y"
        }
    fi
    e2e_wait 20 "the upgrade to start" e2e_log_has "$log" "upgrade started" \
        || { shot not-started; e2e_fail "the upgrade did not start"; }
}

# Waits for a result box, takes its picture and closes it with Return: e2e_close_box <name>
e2e_close_box() {
    e2e_wait 20 "the $1 box" e2e_has_dialog || { shot "no-$1-box"; e2e_fail "no $1 box"; }
    local box
    box=$(e2e_dialog)
    sleep 0.3 # let the box paint for the screenshot
    shot "$1-box"
    e2e_key "$box" Return
    e2e_wait 10 "the $1 box to close" e2e_no_dialog || e2e_fail "the $1 box stayed open"
}

# One HTTPS GET against the local cloud with its secret and CA: e2e_cloud_get <path> <out>
e2e_cloud_get() {
    curl --silent --show-error --fail --cacert "$VEXA_CA_FILE" \
        -H "Authorization: Bearer $VEXA_APP_SECRET" -o "$2" "$E2E_CLOUD_URL$1"
}
