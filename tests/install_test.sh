#!/usr/bin/env bash
# Builds the program alone in a Release configuration (without tests, as a distribution
# builds it), installs it into a staging folder, checks what lands where, validates the
# desktop entry, the manual page and the AppStream metadata, then makes the Debian package
# and checks it, with lintian where it is installed.
# Usage: install_test.sh SOURCE_DIR WORK_DIR [GENERATOR]
set -euo pipefail
src=$(cd "$1" && pwd)
work=$2
generator=${3:-Ninja}
# The sanitizer run preloads a GL driver and sets sanitizer options for the tests; the
# compiler and the packaging tools need neither.
unset LD_PRELOAD ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS

fail() { echo "FAIL: $*"; exit 1; }

mkdir -p "$work"
work=$(cd "$work" && pwd)
build="$work/release"
cmake -S "$src" -B "$build" -G "$generator" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
      -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
# Without tests nothing of the test tools is looked for, and no test program is built.
! grep -qE '^(GTest|benchmark|Qt6Test)_DIR:' "$build/CMakeCache.txt" ||
    fail "the build without tests looked for a test library"
cmake --build "$build" -j 4 >/dev/null
! ls "$build"/tests "$build"/bench >/dev/null 2>&1 || fail "the build without tests made tests/ or bench/"

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

# The staged install: every file in its place.
cmake --install "$build" --prefix "$stage/usr" >/dev/null
appid=invalid.wavecloud.wavecloud
files=(
    usr/bin/wavecloud
    usr/share/applications/wavecloud.desktop
    usr/share/icons/hicolor/scalable/apps/wavecloud.svg
    usr/share/icons/hicolor/48x48/apps/wavecloud.png
    usr/share/icons/hicolor/256x256/apps/wavecloud.png
    usr/share/man/man1/wavecloud.1.gz
    usr/share/metainfo/$appid.metainfo.xml
    usr/share/doc/wavecloud/copyright
    usr/share/doc/wavecloud/changelog.gz
)
for f in "${files[@]}"; do
    [ -f "$stage/$f" ] || fail "missing after install: $f"
done
[ -x "$stage/usr/bin/wavecloud" ] || fail "wavecloud is not executable"

# The desktop entry: no errors and no hints; it starts the installed program and its
# generic name says what the program is rather than repeating the name.
desktop=$stage/usr/share/applications/wavecloud.desktop
report=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $report"
[ -z "$report" ] || fail "desktop-file-validate: $report"
grep -qx 'Exec=wavecloud' "$desktop" || fail "the desktop entry does not start wavecloud"
name=$(sed -n 's/^Name=//p' "$desktop")
generic=$(sed -n 's/^GenericName=//p' "$desktop")
[ -n "$generic" ] && [ "$generic" != "$name" ] || fail "GenericName '$generic' repeats the name"

# The AppStream metadata: valid without warnings, naming the desktop entry and the binary.
metainfo=$stage/usr/share/metainfo/$appid.metainfo.xml
report=$(appstreamcli validate --no-net "$metainfo" 2>&1) || fail "appstreamcli validate: $report"
grep -q '<id>'"$appid"'</id>' "$metainfo" || fail "metadata id is not $appid"
grep -q '<launchable type="desktop-id">wavecloud.desktop</launchable>' "$metainfo" ||
    fail "metadata does not launch wavecloud.desktop"
grep -q '<binary>wavecloud</binary>' "$metainfo" || fail "metadata does not provide the binary"
grep -q '<project_license>MIT</project_license>' "$metainfo" || fail "metadata licence"

# The manual page: formats without a warning and names the program in section 1.
report=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z \
             "$stage/usr/share/man/man1/wavecloud.1.gz" 2>&1 >/dev/null) || fail "man: $report"
[ -z "$report" ] || fail "man: $report"
zcat "$stage/usr/share/man/man1/wavecloud.1.gz" | grep -q '^\.TH WAVECLOUD 1 ' || fail "manual page header"
zcat "$stage/usr/share/doc/wavecloud/changelog.gz" | head -n 1 | grep -q '^wavecloud (' ||
    fail "changelog does not start with an entry for wavecloud"
grep -q '^License: Expat' "$stage/usr/share/doc/wavecloud/copyright" || fail "copyright licence"

# The package, from the Release build.
report=$(cd "$stage" && cpack --config "$build/CPackConfig.cmake" -B "$stage/pkg" 2>&1) || fail "cpack: $report"
deb=$(ls "$stage"/pkg/wavecloud_*.deb)
contents=$(dpkg-deb -c "$deb")
for f in "${files[@]}"; do
    grep -q " ./$f\$" <<<"$contents" || fail "missing in the package: $f"
done
[ "$(dpkg-deb -f "$deb" Package)" = wavecloud ] || fail "package name"
depends=$(dpkg-deb -f "$deb" Depends)
recommends=$(dpkg-deb -f "$deb" Recommends)
for lib in libc6 libqt6core6 libqt6gui6 libqt6widgets6 libgl1 libglu1-mesa; do
    grep -qE "(^|, )$lib( |,|$)" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
grep -q 'libqt6widgets6 (>= ' <<<"$depends" || fail "Depends names no Qt version: $depends"
! grep -q 'libgl1-mesa-dri' <<<"$depends" || fail "the GL driver is a hard dependency: $depends"
[ "$recommends" = libgl1-mesa-dri ] || fail "Recommends: $recommends"

# Every file compiled optimised with checked string and memory functions and the stack protector.
python3 - "$build/compile_commands.json" <<'PY' || fail "a file compiled without the hardening flags"
import json, sys
for c in json.load(open(sys.argv[1])):
    flags = c["command"].split()
    if not ("-D_FORTIFY_SOURCE=2" in flags and "-fstack-protector-strong" in flags and "-O3" in flags):
        sys.exit(c["file"])
PY

# The packaged binary: stripped, position-independent, relocations read-only and bound at
# start, the stack protector in.
dpkg-deb -x "$deb" "$stage/unpacked"
bin=$stage/unpacked/usr/bin/wavecloud
sections=$(readelf -SW "$bin")
! grep -qE ' \.(symtab|debug_info|comment) ' <<<"$sections" || fail "the packaged binary is not stripped"
readelf -hW "$bin" | grep -q 'Type: *DYN' || fail "not a position-independent executable"
readelf -lW "$bin" | grep -q GNU_RELRO || fail "no read-only relocations"
readelf -dW "$bin" | grep -q 'BIND_NOW' || fail "no -z now"
symbols=$(readelf --dyn-syms -W "$bin")
grep -q '__stack_chk_fail' <<<"$symbols" || fail "no stack protector"

if command -v lintian >/dev/null; then
    # Everything lintian says is shown; an error or a warning fails the test.
    lintian --fail-on error,warning --display-info --pedantic "$deb" 2> >(grep -v 'root privileges' >&2) ||
        fail "lintian"
fi
echo "install and package: ok ($deb)"
echo "Depends: $depends"
echo "Recommends: $recommends"
