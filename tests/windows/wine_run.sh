#!/usr/bin/env bash
# Runs a program of the Windows build under wine, in a wine prefix of the build's own and with a
# HOME of the test's own, never the user's ~/.wine or home folder.
#   wine_run.sh --prefix <prefix>                      makes the prefix (wineboot --init)
#   wine_run.sh --qtest <prefix> <home> <test.exe>     runs a Qt Test program; its report is
#                                                      read from a file (wine's redirected
#                                                      output of it may come out empty)
# The Qt, OpenSSL and compiler DLLs are found through WINEPATH (wine_env.sh).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=wine_env.sh
. "$here/wine_env.sh"

case "${1:-}" in
    --prefix)
        wine_env "$2" "$2/home"
        # A wine server left from an earlier run still writes into the old prefix.
        [ -d "$WINEPREFIX" ] && { timeout 30 wineserver -k 2>/dev/null || true; }
        rm -rf "$WINEPREFIX"
        mkdir -p "$HOME"
        timeout "$WINE_BOOT_S" wine wineboot --init >/dev/null 2>&1
        timeout "$WINE_BOOT_S" wineserver -w
        echo "wine prefix ready in $WINEPREFIX"
        ;;
    --qtest)
        wine_env "$2" "$3"
        exe=$4
        rm -rf "$HOME"
        mkdir -p "$HOME"
        report="$HOME/report.txt"
        status=0
        timeout "$WINE_TEST_S" wine "$exe" -o "$(wine_path "$report"),txt" >"$HOME/wine.log" 2>&1 \
            || status=$?
        [ -s "$report" ] && cat "$report"
        if [ "$status" != 0 ]; then
            echo "--- $(basename "$exe") ended with status $status; wine said:" >&2
            tail -n 30 "$HOME/wine.log" >&2
        fi
        exit "$status"
        ;;
    *)
        echo "usage: wine_run.sh --prefix <prefix> | --qtest <prefix> <home> <test.exe>" >&2
        exit 2
        ;;
esac
