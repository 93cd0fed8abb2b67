#!/usr/bin/env bash
# Installs into a staging folder and packages; checks what lands where.
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

cmake --install "$build" --prefix "$stage/usr" >/dev/null
for f in usr/bin/wavecloud usr/share/applications/wavecloud.desktop \
         usr/share/icons/hicolor/scalable/apps/wavecloud.svg; do
    [ -e "$stage/$f" ] || { echo "missing after install: $f"; exit 1; }
done
[ -x "$stage/usr/bin/wavecloud" ] || { echo "wavecloud is not executable"; exit 1; }
# No errors and no hints.
report=$(desktop-file-validate "$stage/usr/share/applications/wavecloud.desktop" 2>&1) || { echo "$report"; exit 1; }
[ -z "$report" ] || { echo "$report"; exit 1; }
grep -qx 'Exec=wavecloud' "$stage/usr/share/applications/wavecloud.desktop"

(cd "$stage" && cpack --config "$build/CPackConfig.cmake" -B "$stage/pkg" >/dev/null)
deb=$(ls "$stage"/pkg/wavecloud_*.deb)
contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/wavecloud ./usr/share/applications/wavecloud.desktop \
         ./usr/share/icons/hicolor/scalable/apps/wavecloud.svg; do
    grep -q " $f\$" <<<"$contents" || { echo "missing in the package: $f"; exit 1; }
done
dpkg-deb -f "$deb" Package | grep -qx wavecloud
echo "install and package: ok"
