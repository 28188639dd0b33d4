#!/usr/bin/env bash
# Keeps the tests away from the real home folder of whoever runs them. CTest gives every test a
# HOME of its own under <build>/test-homes/homes/<test>; this script runs with the real HOME as
# the first test of a run (a fixture's set-up) and as the last (its clean-up):
#
#   real_home_guard.sh record  <state folder> <test>...   makes an empty home for each test and
#                                                         records the real ~/.vexatool
#   real_home_guard.sh compare <state folder>             fails when the real ~/.vexatool changed
#                                                         since the record: a test reached it
#
# The record lists every entry under ~/.vexatool with its type, mode, size and modification
# time; reading it changes none of them. A program of the tool that the user runs meanwhile
# would change it too: the message says so.
set -euo pipefail
mode=${1:-}
state=${2:-}
fail() { echo "real_home_guard: $*" >&2; exit 1; }
[ -n "$state" ] || fail "usage: real_home_guard.sh record|compare <state folder> [test...]"
shift 2

listing() {
    if [ -z "${HOME:-}" ]; then
        echo "(HOME is not set)"
        return
    fi
    local dir=$HOME/.vexatool
    if [ ! -e "$dir" ] && [ ! -L "$dir" ]; then
        echo "(no $dir)"
        return
    fi
    { find "$dir" -printf './%P\t%y\t%m\t%s\t%T@\n' 2>&1 || true; } | LC_ALL=C sort
}

case "$mode" in
record)
    rm -rf -- "$state"
    mkdir -p -- "$state/homes"
    for test in "$@"; do
        mkdir -m 700 -- "$state/homes/$test"
    done
    listing >"$state/real-vexatool.before"
    echo "recorded ${HOME:-(no HOME)}/.vexatool; test homes under $state/homes"
    ;;
compare)
    [ -f "$state/real-vexatool.before" ] || fail "no record in $state (real_home_record runs first)"
    listing >"$state/real-vexatool.after"
    if ! diff -u "$state/real-vexatool.before" "$state/real-vexatool.after"; then
        fail "the real $HOME/.vexatool changed while the tests ran (above: path, type, mode," \
            "size, time); a test wrote outside its temporary HOME, or the tool ran meanwhile"
    fi
    echo "the real ${HOME:-(no HOME)}/.vexatool is as it was"
    ;;
*)
    fail "unknown mode \"$mode\" (record or compare)"
    ;;
esac
