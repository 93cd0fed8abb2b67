#!/usr/bin/env bash
# The release tarball, made by scripts/dist from the tree as a commit of its own with a build
# folder and a file git does not know beside it: made twice, at other times, under another
# umask, time zone and git's settings of modes and line ends, it is the same bytes; it holds
# the commit's files under wavecloud-VERSION/ and nothing else. Unpacked inside an unrelated
# git checkout (as a distribution's packaging has it), it configures and builds, dated by its
# newest release and not by that checkout's commit, while the tree's own checkout is dated by
# its commit; there scripts/dist refuses, and so does cpack's source route.
# Usage: dist_test.sh SOURCE_DIR WORK_DIR VERSION [GENERATOR]
set -euo pipefail
src=$(cd "$1" && pwd)
work=$2
version=$3
generator=${4:-Ninja}
# The sanitizer run preloads a GL driver and sets sanitizer options for the tests; the
# compiler and the packaging tools need neither. The dates are the tree's own.
unset LD_PRELOAD ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS SOURCE_DATE_EPOCH

fail() { echo "FAIL: $*"; exit 1; }

rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
trap 'rm -rf "$work"' EXIT

source "$(dirname "$0")/tree_as_commit.sh"
tree=$work/tree
commit_date=2026-12-23T10:11:12Z
tree_files "$src" "$work/files"
tree_as_commit "$src" "$work/files" "$tree" "$commit_date" "now"
mkdir "$tree/build-release"
echo stray >"$tree/build-release/CMakeCache.txt"
echo stray >"$tree/notes.txt"

name=wavecloud-$version
tarball=$name.tar.gz
(umask 022 && TZ=UTC "$tree/scripts/dist" "$work/first" >/dev/null) || fail "scripts/dist failed"
find "$tree" -path "$tree/.git" -prune -o -print0 | xargs -0 touch -h -d "2 days ago"
printf '[tar]\n\tumask = 0002\n[core]\n\tautocrlf = true\n' >"$work/gitconfig"
(umask 002 && TZ=Pacific/Kiritimati GIT_CONFIG_GLOBAL=$work/gitconfig \
    "$tree/scripts/dist" "$work/second" >/dev/null) || fail "scripts/dist failed the second time"
[ -f "$work/first/$tarball" ] || fail "no $tarball: $(ls "$work/first")"
cmp "$work/first/$tarball" "$work/second/$tarball" || fail "the two tarballs differ"

# Exactly the commit's files, each under the one folder.
members=$(tar -tzf "$work/first/$tarball" | grep -v '/$' | sort)
committed=$(git -C "$tree" ls-files | sed "s|^|$name/|" | sort)
[ "$members" = "$committed" ] ||
    fail "the tarball's files are not the commit's: $(diff <(echo "$committed") <(echo "$members") | head -n 10)"
listing=$(tar -tzf "$work/first/$tarball")
! grep -Eq "^$name/(build|\.git/|notes\.txt)" <<<"$listing" ||
    fail "the tarball holds a build folder, the repository or a file git does not know"

# Unpacked inside another checkout whose commit is of another day.
outer=$work/packaging
mkdir -p "$outer"
(
    cd "$outer"
    git init -q
    echo "packaging" >README
    git add README
    GIT_AUTHOR_DATE=2001-02-03T04:05:06Z GIT_COMMITTER_DATE=2001-02-03T04:05:06Z \
        git -c user.name=packager -c user.email=packager@users.noreply.invalid \
        -c commit.gpgsign=false commit -q -m "Packaging"
)
tar -xzf "$work/first/$tarball" -C "$outer"
unpacked=$outer/$name
built=$work/unpacked-build
cmake -S "$unpacked" -B "$built" -G "$generator" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
      -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF >"$work/unpacked.log" 2>&1 ||
    fail "the unpacked tarball does not configure: $(tail -n 20 "$work/unpacked.log")"
cmake --build "$built" -j 4 >>"$work/unpacked.log" 2>&1 ||
    fail "the unpacked tarball does not build: $(tail -n 20 "$work/unpacked.log")"
[ -x "$built/wavecloud" ] || fail "the unpacked tarball's build made no program"

# epoch BUILD: the SOURCE_DATE_EPOCH a build's package is dated by.
epoch() { sed -n 's/^ *set(ENV{SOURCE_DATE_EPOCH} "\([0-9]*\)")$/\1/p' "$1/CPackOptions.cmake"; }
release_day=$(sed -n '1s/^wavecloud .* (\([0-9-]*\))$/\1/p' "$src/app/NEWS.in")
[ -n "$release_day" ] || fail "no date in the first heading of app/NEWS.in"
expected=$(date -u -d "$release_day" +%s)
[ "$(epoch "$built")" = "$expected" ] ||
    fail "the unpacked tarball is dated $(epoch "$built"), not by its newest release ($expected)"
own=$work/own-build
cmake -S "$tree" -B "$own" -G "$generator" -DBUILD_TESTING=OFF >"$work/own.log" 2>&1 ||
    fail "the tree's own checkout does not configure: $(tail -n 20 "$work/own.log")"
expected=$(date -u -d "$commit_date" +%s)
[ "$(epoch "$own")" = "$expected" ] ||
    fail "the tree's own checkout is dated $(epoch "$own"), not by its commit ($expected)"

# Inside the other checkout scripts/dist refuses; cpack makes no tarball and names scripts/dist.
report=$("$unpacked/scripts/dist" "$work/refused" 2>&1) && fail "scripts/dist made a tarball of another checkout"
grep -q "not one of its own" <<<"$report" || fail "scripts/dist in another checkout: $report"
for route in "--config CPackSourceConfig.cmake" "-G TGZ"; do
    # shellcheck disable=SC2086
    report=$(cd "$built" && cpack $route 2>&1) && fail "cpack $route succeeded: $report"
    grep -q "scripts/dist makes the tarball" <<<"$report" || fail "cpack $route: $report"
    ! ls "$built"/*.tar.* >/dev/null 2>&1 || fail "cpack $route made $(ls "$built"/*.tar.*)"
done

echo "release tarball: ok ($tarball, $(wc -l <<<"$listing") members)"
