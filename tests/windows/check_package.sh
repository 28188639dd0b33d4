#!/usr/bin/env bash
# Checks the portable zip as a Windows user gets it: README.txt and a licences folder; every DLL
# (and Qt translation) named by a text in licenses\; each program with version information, an
# application manifest (UTF-8 code page, per-monitor DPI awareness, long paths, supported OS)
# and the icon; no debug sections left in any program or DLL.
#   check_package.sh <zip>           the check; exits non-zero naming every fault
#   check_package.sh --self-test <zip>
#                                    also proves the check catches what it looks for: copies of
#                                    the unpacked zip with a licence text gone, a program without
#                                    its resources and a DLL with debug sections must each fail
set -euo pipefail

# check <unpacked folder>: prints each fault; returns 1 when there was one.
check() {
    local top=$1 faults=0 file name rel
    fault() { echo "check_package: $*" >&2; faults=$((faults + 1)); }
    [ -s "$top/README.txt" ] || fault "no README.txt"
    [ -d "$top/licenses" ] || fault "no licenses folder"
    for name in LGPL-3 GPL-3 Apache-2.0 vexa-firmware-tool; do
        [ -s "$top/licenses/$name.txt" ] || fault "no licenses\\$name.txt"
    done
    while IFS= read -r file; do
        rel=${file#"$top"/}
        rel=${rel//\//\\}
        grep -qxF "    $rel"$'\r' "$top"/licenses/*.txt 2>/dev/null \
            || fault "no licence text names $rel"
    done < <(find "$top" \( -iname '*.dll' -o -name '*.qm' \) | sort)
    while IFS= read -r file; do
        rel=${file#"$top"/}
        if x86_64-w64-mingw32-objdump -h "$file" | grep -q ' \.debug_'; then
            fault "$rel keeps debug sections"
        fi
    done < <(find "$top" \( -iname '*.dll' -o -iname '*.exe' \) | sort)
    for name in vexatool vexactl; do
        file="$top/$name.exe"
        [ -f "$file" ] || { fault "no $name.exe"; continue; }
        wrestool -l --type=14 "$file" 2>/dev/null | grep -q group_icon || fault "$name.exe has no icon"
        local version manifest
        version=$(wrestool -x --raw --type=16 "$file" 2>/dev/null | iconv -f UTF-16LE -t UTF-8 2>/dev/null \
            | tr -c '[:print:]' '\n' || true)
        for key in ProductName ProductVersion CompanyName LegalCopyright FileDescription FileVersion; do
            grep -qx "$key" <<<"$version" || fault "$name.exe has no $key in its version information"
        done
        manifest=$(wrestool -x --raw --type=24 "$file" 2>/dev/null || true)
        [ -n "$manifest" ] || { fault "$name.exe has no application manifest"; continue; }
        grep -q '<activeCodePage[^>]*>UTF-8<' <<<"$manifest" || fault "$name.exe: no UTF-8 code page"
        grep -q '<dpiAwareness[^>]*>PerMonitorV2' <<<"$manifest" || fault "$name.exe: no per-monitor DPI awareness"
        grep -q '<longPathAware[^>]*>true<' <<<"$manifest" || fault "$name.exe: no long paths"
        grep -q '<supportedOS Id=' <<<"$manifest" || fault "$name.exe: no supported OS"
    done
    [ "$faults" = 0 ]
}

self_test=0
if [ "${1:-}" = "--self-test" ]; then
    self_test=1
    shift
fi
[ $# -eq 1 ] || { echo "usage: check_package.sh [--self-test] <zip>" >&2; exit 2; }
zip=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/vexa-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
unzip -q "$zip" -d "$work/zip"
unpacked=$(find "$work/zip" -mindepth 1 -maxdepth 1 -type d | head -n 1)
check "$unpacked"
echo "check_package: $(basename "$zip") passes"
if [ "$self_test" = 1 ]; then
    debug_dll=$(ls /usr/lib/gcc/x86_64-w64-mingw32/12-posix/libgcc_s_seh-1.dll)
    declare -A broken=(
        ["a licence text gone"]="rm licenses/hidapi.txt"
        ["a program without its resources"]="x86_64-w64-mingw32-objcopy --remove-section=.rsrc vexactl.exe"
        ["a DLL with debug sections"]="cp $debug_dll libgcc_s_seh-1.dll"
    )
    for what in "${!broken[@]}"; do
        rm -rf "$work/copy"
        cp -r "$unpacked" "$work/copy"
        # shellcheck disable=SC2086 # the edit is a command line
        (cd "$work/copy" && ${broken[$what]})
        if check "$work/copy" 2>/dev/null; then
            echo "check_package: the check passed a zip with $what" >&2
            exit 1
        fi
        echo "check_package: a zip with $what fails, as it should"
    done
fi
