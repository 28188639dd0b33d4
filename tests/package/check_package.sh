#!/usr/bin/env bash
# Packs the build as a Debian package and checks it as a distribution would: lintian with no
# error and no warning, stripped programs and no debug-symbol package beside it, the desktop
# entry (desktop-file-validate), the AppStream metainfo (appstreamcli), the conffile, a true
# Installed-Size, and a start of the unpacked vexactl that reads the administrator's settings
# from the package's /etc under VEXA_SYSTEM_ROOT (the stand-in for "/", so no root is needed)
# and says where each value came from. Then `cmake --install` into a DESTDIR, twice: the second
# keeps the settings file that the first installed and an administrator edited.
#
#   tests/package/check_package.sh <build folder>
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "check_package: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) \
    || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
debs=("$work"/out/vexa-firmware-tool_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "no vexa-firmware-tool_*.deb in $work/out"
deb=${debs[0]}
# The debug symbols stay in the build folder: no -dbgsym package.
extra=$(find "$work/out" -maxdepth 1 -name '*.*deb' ! -name "$(basename "$deb")")
[ -z "$extra" ] || fail "other packages beside $deb: $extra"
echo "package: $(basename "$deb")"

# lintian: tags of the levels error and warning fail the check.
lintian --fail-on error,warning --tag-display-limit 0 "$deb" 2>"$work/lintian.err" \
    || { cat "$work/lintian.err" >&2; fail "lintian reports errors or warnings"; }
grep -v 'running with root privileges' "$work/lintian.err" >&2 || true

root=$work/root
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$work/control"
grep -qx /etc/vexa-firmware-tool/vexatool.json "$work/control/conffiles" \
    || fail "the settings file is not a conffile"
grep -q '^Depends:.*ca-certificates' "$work/control/control" || fail "no Depends on ca-certificates"
# Every language without a tofu box, and Qt's own buttons in the window's language.
grep -q '^Depends:.*fonts-dejavu-core' "$work/control/control" \
    || fail "no Depends on fonts-dejavu-core"
for package in fonts-noto-cjk qt6-translations-l10n; do
    grep -Eq "^(Depends|Recommends):.*\b$package\b" "$work/control/control" \
        || fail "neither Depends nor Recommends on $package"
done

desktop-file-validate "$root/usr/share/applications/vexa-firmware-tool.desktop"
for lang in ja zh_CN fr de ru pt_BR es_MX; do
    grep -q "^Name\[$lang\]=" "$root/usr/share/applications/vexa-firmware-tool.desktop" \
        || fail "the desktop entry has no name in $lang"
done
appstreamcli validate --no-net --explain "$root"/usr/share/metainfo/*.metainfo.xml
# The pattern must match the modalias as the kernel writes it for the adapter (four upper-case
# hex digits per id), or software centres never suggest the tool when it is plugged in.
pattern=$(sed -n 's|.*<modalias>\(.*\)</modalias>.*|\1|p' "$root"/usr/share/metainfo/*.metainfo.xml)
[ -n "$pattern" ] || fail "the metainfo does not declare the adapter"
kernel_alias='usb:v0E3ApB373d0100dc00dsc00dp00ic03isc00ip00in00'
# shellcheck disable=SC2053 # the pattern is a glob on purpose
[[ $kernel_alias == $pattern ]] || fail "the modalias $pattern does not match $kernel_alias"
[[ usb:v0E3ApB374d0100dc00dsc00dp00ic03isc00ip00in00 != $pattern ]] \
    || fail "the modalias $pattern matches another product"
for size in 16 32 48 64 128 256; do
    icon=$root/usr/share/icons/hicolor/${size}x${size}/apps/vexa-firmware-tool.png
    [ -f "$icon" ] || fail "no ${size}px icon"
    file "$icon" | grep -q "$size x $size" || fail "$icon is not ${size}x${size}"
done

# Installed-Size (KiB) against what the files take.
declared=$(dpkg-deb -f "$deb" Installed-Size)
actual=$(du -sk --apparent-size "$root" | cut -f1)
[ "$declared" -ge $((actual * 9 / 10)) ] && [ "$declared" -le $((actual * 11 / 10 + 8)) ] \
    || fail "Installed-Size $declared KiB, the files take $actual KiB"

vexactl=$(find "$root/usr/lib" -name vexactl -type f | head -n1)
[ -x "$vexactl" ] || fail "no vexactl in the package"
window=$(find "$root/usr/lib" -name vexa-firmware-tool -type f | head -n1)
[ -x "$window" ] || fail "no vexa-firmware-tool in the package"
for program in "$vexactl" "$window"; do
    kind=$(file -b "$program")
    [[ $kind == *", stripped"* ]] || fail "$program is not stripped: $kind"
done

# The unpacked vexactl finds the administrator's settings under the stand-in root, and says
# of each value where it came from.
settings=$root/etc/vexa-firmware-tool/vexatool.json
[ -f "$settings" ] || fail "no /etc/vexa-firmware-tool/vexatool.json in the package"
printf '{"manifest_url": "https://cloud.example/manifest", "app_secret": "PackageSecret42"}\n' \
    >"$settings"
mkdir -p "$work/home"
report=$(env -i PATH="$PATH" HOME="$work/home" VEXA_SYSTEM_ROOT="$root" "$vexactl" diagnose)
grep -qxF "manifest_url: https://cloud.example/manifest  (from $settings)" <<<"$report" \
    || fail "vexactl did not read $settings: $report"
grep -qxF "app_secret: ***  (from $settings)" <<<"$report" || fail "wrong secret: $report"
grep -qxF "timeout_s: 20  (default)" <<<"$report" || fail "wrong time-out: $report"
grep -q PackageSecret42 <<<"$report" && fail "the secret is shown in the report"
report=$(env -i PATH="$PATH" HOME="$work/home" VEXA_SYSTEM_ROOT="$root" \
    VEXA_MANIFEST_URL=https://variable.example/m "$vexactl" diagnose)
grep -qxF "manifest_url: https://variable.example/m  (from the environment: VEXA_MANIFEST_URL)" \
    <<<"$report" || fail "the variable does not win over $settings: $report"

# cmake --install: an edited settings file survives a second install, which puts the template
# beside it instead.
dest=$work/destdir
template=$(cd "$(dirname "$0")/../.." && pwd)/src/vexatool.json
[ -f "$template" ] || fail "no settings template at $template"
DESTDIR=$dest cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1 \
    || { cat "$work/install.log" >&2; fail "cmake --install failed"; }
installed=$dest/etc/vexa-firmware-tool/vexatool.json
cmp -s "$template" "$installed" || fail "cmake --install did not install the template as $installed"
[ ! -e "$installed.example" ] || fail "a first install wrote $installed.example"
echo '{"app_secret": "EditedByTheAdmin"}' >"$installed"
DESTDIR=$dest cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1 \
    || { cat "$work/install.log" >&2; fail "the second cmake --install failed"; }
grep -q EditedByTheAdmin "$installed" || fail "cmake --install replaced the edited $installed"
cmp -s "$template" "$installed.example" || fail "no template beside the kept $installed"
echo "package checks passed"
