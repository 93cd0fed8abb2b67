#!/usr/bin/env bash
# Builds the program alone in a Release configuration (without tests, as a distribution
# builds it), installs it into a staging folder, checks what lands where, validates the
# desktop entry, the manual page and the AppStream metadata, then makes the Debian package
# and checks it, with lintian where it is installed. Last, builds the program as packagers do,
# with Debian's flags (checked by blhc where it is installed) and with other distributions'
# spellings, and checks that the flags stand and nothing warns.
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
    usr/share/metainfo/$appid.metainfo.xml
)
# A plain install: the manual page as it is, the licence and a plain-text history; nothing
# in Debian's forms, which only the Debian package holds.
plain_files=(
    usr/share/man/man1/wavecloud.1
    usr/share/doc/wavecloud/LICENSE
    usr/share/doc/wavecloud/NEWS
)
debian_files=(
    usr/share/man/man1/wavecloud.1.gz
    usr/share/doc/wavecloud/copyright
    usr/share/doc/wavecloud/changelog.gz
)
for f in "${files[@]}" "${plain_files[@]}"; do
    [ -f "$stage/$f" ] || fail "missing after install: $f"
done
for f in "${debian_files[@]}"; do
    [ ! -e "$stage/$f" ] || fail "a plain install holds the Debian package's $f"
done
[ -x "$stage/usr/bin/wavecloud" ] || fail "wavecloud is not executable"
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
[ -n "$version" ] || fail "no package version in CPackConfig.cmake"
head -n 1 "$stage/usr/share/doc/wavecloud/NEWS" | grep -qx "wavecloud $version ([0-9-]*)" ||
    fail "the history does not start with $version: $(head -n 1 "$stage/usr/share/doc/wavecloud/NEWS")"
cmp -s "$src/LICENSE" "$stage/usr/share/doc/wavecloud/LICENSE" || fail "LICENSE differs"

# The desktop entry: no errors and no hints; it starts the installed program and its
# generic name says what the program is rather than repeating the name.
desktop=$stage/usr/share/applications/wavecloud.desktop
report=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $report"
[ -z "$report" ] || fail "desktop-file-validate: $report"
grep -qx 'Exec=wavecloud' "$desktop" || fail "the desktop entry does not start wavecloud"
# A menu leaves the entry out once the program is gone.
grep -qx 'TryExec=wavecloud' "$desktop" || fail "the desktop entry does not try wavecloud"
name=$(sed -n 's/^Name=//p' "$desktop")
generic=$(sed -n 's/^GenericName=//p' "$desktop")
[ -n "$generic" ] && [ "$generic" != "$name" ] || fail "GenericName '$generic' repeats the name"
# An animated graphics demonstration, not a file viewer.
categories=$(sed -n 's/^Categories=//p' "$desktop")
[ "$categories" = "Graphics;3DGraphics;" ] || fail "desktop categories: $categories"

# The AppStream metadata: valid without warnings even when pedantic, and by the stricter style
# rules of appstream-util (a home page, each description opening with a paragraph) where it is
# installed; naming the desktop entry and the binary, the developer, the input it takes, the
# screenshot's size, the categories of the desktop entry and a description of each release.
metainfo=$stage/usr/share/metainfo/$appid.metainfo.xml
report=$(appstreamcli validate --pedantic --no-net "$metainfo" 2>&1) ||
    fail "appstreamcli validate: $report"
! grep -qE '^[EWP]: ' <<<"$report" || fail "appstreamcli validate --pedantic: $report"
if command -v appstream-util >/dev/null; then
    report=$(appstream-util validate --nonet "$metainfo" 2>&1) || fail "appstream-util validate: $report"
fi
grep -q '<url type="homepage">https://' "$metainfo" || fail "metadata names no home page"
grep -q '<developer_name>wavecloud developers</developer_name>' "$metainfo" || fail "developer name"
for control in pointing keyboard; do
    grep -q "<control>$control</control>" "$metainfo" || fail "metadata does not support $control"
done
png=$(python3 -c 'import struct, sys; print("%d x %d" % struct.unpack(">II", open(sys.argv[1], "rb").read()[16:24]))' \
          "$src/docs/screenshot.png")
grep -q "<image type=\"source\" width=\"${png% x *}\" height=\"${png#* x }\">" "$metainfo" ||
    fail "the screenshot's size is not ${png}"
appstream_categories=$(grep -o '<category>[^<]*</category>' "$metainfo" | sed 's/<[^>]*>//g' | tr '\n' ';')
[ "$appstream_categories" = "$categories" ] ||
    fail "AppStream categories $appstream_categories, desktop entry $categories"
releases=$(grep -c '<release ' "$metainfo")
described=$(tr -d '\n' <"$metainfo" | grep -o '<release [^>]*> *<description> *<p>[^<]*</p> *<ul> *<li>[^<]' | wc -l)
[ "$releases" -gt 0 ] && [ "$described" -eq "$releases" ] ||
    fail "$releases releases, $described of them described"
grep -q "<release version=\"$version\" " "$metainfo" || fail "no AppStream release $version"
grep -q '<id>'"$appid"'</id>' "$metainfo" || fail "metadata id is not $appid"
grep -q '<launchable type="desktop-id">wavecloud.desktop</launchable>' "$metainfo" ||
    fail "metadata does not launch wavecloud.desktop"
grep -q '<binary>wavecloud</binary>' "$metainfo" || fail "metadata does not provide the binary"
grep -q '<project_license>MIT</project_license>' "$metainfo" || fail "metadata licence"

# The manual page: formats without a warning, mandoc's lint finds nothing (an ISO date in the
# header), and it names the program in section 1 and this version.
manpage=$stage/usr/share/man/man1/wavecloud.1
report=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$manpage" 2>&1 >/dev/null) ||
    fail "man: $report"
[ -z "$report" ] || fail "man: $report"
report=$(mandoc -T lint -W style "$manpage" 2>&1) || fail "mandoc -T lint: $report"
[ -z "$report" ] || fail "mandoc -T lint: $report"
grep -qE "^\.TH WAVECLOUD 1 [0-9]{4}-[0-9]{2}-[0-9]{2} \"wavecloud $version\" " "$manpage" ||
    fail "manual page header: $(head -n 1 "$manpage")"

# The package, from the Release build.
report=$(cd "$stage" && cpack --config "$build/CPackConfig.cmake" -B "$stage/pkg" 2>&1) || fail "cpack: $report"
deb=$(ls "$stage"/pkg/wavecloud_*.deb)
contents=$(dpkg-deb -c "$deb")
for f in "${files[@]}" "${debian_files[@]}"; do
    grep -q " ./$f\$" <<<"$contents" || fail "missing in the package: $f"
done
for f in "${plain_files[@]}"; do
    ! grep -q " ./$f\$" <<<"$contents" || fail "the package holds the plain install's $f"
done
! grep -qE '^d[-rwx]{3}[-r]w' <<<"$contents" || fail "a folder in the package is group-writable"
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
# start, the stack protector in, and Qt's data reached through Qt's own (no copy relocations:
# code compiled as a position-independent executable, which Qt's reduced relocations forbid).
dpkg-deb -x "$deb" "$stage/unpacked"
doc=$stage/unpacked/usr/share/doc/wavecloud
zcat "$doc/changelog.gz" | head -n 1 | grep -q "^wavecloud ($version) " ||
    fail "the Debian changelog does not start with an entry for $version"
grep -q '^License: Expat' "$doc/copyright" || fail "copyright licence"
zcat "$stage/unpacked/usr/share/man/man1/wavecloud.1.gz" | cmp -s - "$manpage" ||
    fail "the package's manual page is not the installed one compressed"
bin=$stage/unpacked/usr/bin/wavecloud
sections=$(readelf -SW "$bin")
! grep -qE ' \.(symtab|debug_info|comment) ' <<<"$sections" || fail "the packaged binary is not stripped"
readelf -hW "$bin" | grep -q 'Type: *DYN' || fail "not a position-independent executable"
readelf -lW "$bin" | grep -q GNU_RELRO || fail "no read-only relocations"
readelf -dW "$bin" | grep -q 'BIND_NOW' || fail "no -z now"
relocations=$(readelf -rW "$bin")
! grep -q '_COPY ' <<<"$relocations" || fail "copy relocations: $(grep -m 3 '_COPY ' <<<"$relocations")"
symbols=$(readelf --dyn-syms -W "$bin")
grep -q '__stack_chk_fail' <<<"$symbols" || fail "no stack protector"

if command -v lintian >/dev/null; then
    # Everything lintian says is shown; an error or a warning fails the test. Its scratch files
    # go into the stage, which is removed however the test ends.
    TMPDIR="$stage" lintian --fail-on error,warning --display-info --pedantic "$deb" \
        2> >(grep -v 'root privileges' >&2) || fail "lintian"
fi
# Packagers' builds: no build type, the tree's own options left as they are, and the flags of
# a distribution. They stand: nothing warns, the program links, each command holds the
# packager's _FORTIFY_SOURCE and link-time optimisation flags and none of the tree's, and the
# code that uses Qt is position-independent as Qt needs it, at link time too (the link-time
# optimiser compiling it as a position-independent executable makes copy relocations of Qt's
# data, and the program crashes at start).
# packager_build NAME FORTIFY LTO: a build in the folder NAME with CXXFLAGS and LDFLAGS as set,
# whose commands hold exactly the flags FORTIFY and LTO of those kinds (space-separated).
packager_build() {
    local dir="$work/$1" log="$work/$1.log"
    rm -rf "$dir"
    (
        export CXXFLAGS LDFLAGS
        cmake -S "$src" -B "$dir" -G "$generator" -DCMAKE_BUILD_TYPE=None \
              -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
        cmake --build "$dir" -j 4 -v >"$log" 2>&1
    ) || fail "the $1 build failed: $(tail -n 20 "$log" 2>/dev/null)"
    ! grep -q 'warning:' "$log" || fail "the $1 build warns: $(grep -m 5 'warning:' "$log")"
    python3 - "$dir/compile_commands.json" "$2" "$3" <<'PY' || fail "the $1 build's flags did not stand"
import json, re, sys
for c in json.load(open(sys.argv[1])):
    flags = c["command"].split()
    fortify = [f for f in flags if "_FORTIFY_SOURCE" in f]
    lto = [f for f in flags if re.match(r"-f(no-)?(fat-)?lto", f)]
    if fortify != sys.argv[2].split() or lto != sys.argv[3].split():
        sys.exit(c["file"] + ": " + " ".join(fortify + lto))
PY
    local relocations
    relocations=$(readelf -rW "$dir/wavecloud")
    ! grep -q '_COPY ' <<<"$relocations" ||
        fail "the $1 build's program has copy relocations: $(grep -m 3 '_COPY ' <<<"$relocations")"
}
if command -v dpkg-buildflags >/dev/null; then
    # Debian's flags, all hardening and link-time optimisation on, CPPFLAGS added to the
    # compile flags as debhelper does, _FORTIFY_SOURCE=3 as newer releases ask. blhc, where
    # installed, finds no hardening flag missing on any command of the verbose log.
    eval "$(cd "$src" && DEB_BUILD_MAINT_OPTIONS="hardening=+all optimize=+lto" \
            DEB_CPPFLAGS_MAINT_STRIP=-D_FORTIFY_SOURCE=2 DEB_CPPFLAGS_MAINT_APPEND=-D_FORTIFY_SOURCE=3 \
            dpkg-buildflags --export=sh)"
    CXXFLAGS="$CXXFLAGS $CPPFLAGS"
    packager_build debian -D_FORTIFY_SOURCE=3 "-flto=auto -ffat-lto-objects"
    if command -v blhc >/dev/null; then
        # blhc reads a log from the line dpkg-buildpackage starts it with.
        printf 'dpkg-buildpackage: info: host architecture %s\n' "$(dpkg --print-architecture)" |
            cat - "$work/debian.log" >"$work/debian.blhc.log"
        report=$(blhc --all "$work/debian.blhc.log") || fail "blhc: $report"
        [ -z "$report" ] || fail "blhc: $report"
    fi
fi
# Fortification written as Arch and Fedora write it, and link-time optimisation switched off.
CXXFLAGS="-O2 -g -Wp,-D_FORTIFY_SOURCE=3 -fno-lto -Wformat -Werror=format-security -fstack-protector-strong"
LDFLAGS="-Wl,-O1 -Wl,-z,relro -Wl,-z,now"
packager_build no-lto -Wp,-D_FORTIFY_SOURCE=3 -fno-lto

echo "install and package: ok ($deb)"
echo "Depends: $depends"
echo "Recommends: $recommends"
