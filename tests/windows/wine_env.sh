# The environment of a Windows program under wine; sourced by the scripts in this folder.
#   wine_env <prefix> <home>
# exports WINEPREFIX and HOME, keeps wine's debugger and its .NET and HTML installers from
# starting (a missing DLL export would otherwise hang in the debugger), quiets wine's own
# messages, and, where VEXA_WIN_TOOLCHAIN_ROOT names the unpacked toolchain (qt/, deps/), finds
# its Qt, OpenSSL and compiler DLLs through WINEPATH.

# How long wine may take to make a prefix, and one test program at most.
WINE_BOOT_S=180
WINE_TEST_S=240

# A Linux path as a Windows program sees it: wine's drive Z: is the Linux root.
wine_path() {
    local p=$1
    printf 'Z:%s' "${p//\//\\}"
}

wine_env() {
    export WINEPREFIX=$1 HOME=$2
    # The account wine makes the prefix for, and so the profile folder C:\users\<USER>: a name
    # outside the ANSI code page, which is 1252 (Western) in the C.UTF-8 locale. Every path
    # into the profile (the tests' temporary folders, the programs' .vexatool) must go
    # through the wide-character calls.
    export USER="Юлия Иванова" LC_ALL=C.UTF-8
    export WINEDLLOVERRIDES="winedbg.exe=d;mscoree,mshtml="
    export WINEDEBUG=-all
    export WINEARCH=win64
    # Without a toolchain the programs find only what lies beside them, as on Windows.
    [ -n "${VEXA_WIN_TOOLCHAIN_ROOT:-}" ] || return 0
    local tc=$VEXA_WIN_TOOLCHAIN_ROOT
    local dirs=("$tc/qt/bin" "$tc/deps/bin" /usr/lib/gcc/x86_64-w64-mingw32/12-posix
                /usr/x86_64-w64-mingw32/lib)
    local path="" d
    for d in "${dirs[@]}"; do
        path="${path:+$path;}$(wine_path "$d")"
    done
    export WINEPATH=$path
    QT_PLUGIN_PATH=$(wine_path "$tc/qt/plugins")
    export QT_PLUGIN_PATH
}
