#!/usr/bin/env bash
# Makes the package twice by the README's route (a Release build without tests, then cpack),
# from two checkouts of the same commit that differ in folder, file times, umask, time zone,
# locale and job count, made one after the other, and checks that the two packages are
# identical. The commit holds the tree as it is, uncommitted changes included, dated like the
# tree's own last commit.
# Usage: reproducible_test.sh SOURCE_DIR WORK_DIR [GENERATOR]
set -euo pipefail
src=$(cd "$1" && pwd)
work=$2
generator=${3:-Ninja}
# The sanitizer run preloads a GL driver and sets sanitizer options for the tests; the
# compiler and the packaging tools need neither. Nothing the caller sets may make the two
# builds alike.
unset LD_PRELOAD ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS SOURCE_DATE_EPOCH

fail() { echo "FAIL: $*"; exit 1; }

rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)

source "$(dirname "$0")/tree_as_commit.sh"
files=$work/files
tree_files "$src" "$files"
if own_checkout "$src"; then
    commit_date=$(git -C "$src" log -1 --format=%cI)
else
    commit_date=2026-12-22T16:00:00Z
fi

# build FOLDER UMASK TZ JOBS: the README's route.
build() {
    (
        cd "$1"
        umask "$2"
        export TZ=$3 LC_ALL=C.UTF-8
        cmake -S . -B build-release -G "$generator" -DCMAKE_BUILD_TYPE=Release \
              -DBUILD_TESTING=OFF >/dev/null
        cmake --build build-release -j "$4" >/dev/null
        cd build-release && cpack >/dev/null
    ) || fail "the build in $1 failed"
    ls "$1"/build-release/wavecloud_*.deb
}

first=$work/a/wavecloud
second=$work/another-folder/deeper/wavecloud-copy
tree_as_commit "$src" "$files" "$first" "$commit_date" "now"
tree_as_commit "$src" "$files" "$second" "$commit_date" "3 days ago 07:13"
deb1=$(build "$first" 022 UTC 2)
deb2=$(build "$second" 002 Pacific/Kiritimati 4)

sum1=$(sha256sum <"$deb1" | cut -d' ' -f1)
sum2=$(sha256sum <"$deb2" | cut -d' ' -f1)
echo "$sum1  $deb1"
echo "$sum2  $deb2"
if [ "$sum1" != "$sum2" ]; then
    if command -v diffoscope >/dev/null; then
        timeout 300 diffoscope --text - "$deb1" "$deb2" | head -n 200 || true
    fi
    fail "the two packages differ"
fi
echo "reproducible: ok"
