#!/usr/bin/env bash
# scripts/run and scripts/install-deps for a user who is not root and has no sudo: each stops
# before it installs or builds anything, and names on standard error the missing packages and
# the command that installs them as root. The scripts run as copies in a folder of the test's
# own, as a user other than root (nobody, when the test runs as root), with only the tools they
# need on PATH (no sudo, no apt-get, no cmake) and a dpkg-query that reports the packages named
# in WAVECLOUD_MISSING as not installed. Nothing is left behind.
# Usage: scripts_test.sh SOURCE_DIR
set -euo pipefail
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir -p "$work/tree/scripts" "$work/bin"
cp "$source/scripts/run" "$source/scripts/install-deps" "$work/tree/scripts/"
cat >"$work/bin/dpkg-query" <<'EOF'
#!/bin/sh
# dpkg-query -W -f='${Status}' PACKAGE
for package; do :; done
case " $WAVECLOUD_MISSING " in *" $package "*) exit 1 ;; esac
printf 'install ok installed'
EOF
chmod 755 "$work/bin/dpkg-query"
for tool in bash dirname grep id sh; do ln -s "$(command -v "$tool")" "$work/bin/$tool"; done

as_user=()
if [ "$(id -u)" -eq 0 ]; then
    as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
if [ "$("${as_user[@]}" id -u)" -eq 0 ] || ! "${as_user[@]}" test -x "$work/tree/scripts/run"; then
    echo "no user other than root that can reach the test's folder $work" >&2
    exit 1
fi

failures=0
fail() {
    echo "FAILED: $*" >&2
    failures=$((failures + 1))
}

# What each run must say: script and argument, the packages reported missing; exit code 1,
# nothing on standard output, and the missing packages named in the order of the script's list.
cases=(
    "install-deps||cmake libgl-dev"
    "install-deps|test|libgl-dev xdotool mutter"
    "run||qt6-base-dev"
)
for c in "${cases[@]}"; do
    IFS='|' read -r script argument missing <<<"$c"
    echo "== scripts/$script $argument, missing: $missing"
    status=0
    "${as_user[@]}" env -i PATH="$work/bin" WAVECLOUD_MISSING="$missing" \
        "$work/tree/scripts/$script" $argument >"$work/out" 2>"$work/err" || status=$?
    sed 's/^/  | /' "$work/err"
    [ "$status" -eq 1 ] || fail "exit status $status, not 1"
    [ ! -s "$work/out" ] || fail "it wrote on standard output: $(cat "$work/out")"
    grep -qF "missing: $missing" "$work/err" || fail "the missing packages are not named"
    command="apt-get install -y --no-install-recommends $missing"
    grep -F "$command" "$work/err" | grep -q "su -c" ||
        fail "no command that installs them as root: $command"
    [ "$(ls -A "$work/tree")" = scripts ] || fail "it left in the tree: $(ls -A "$work/tree")"
done

# With nothing missing there is nothing to say, and nothing to do.
status=0
"${as_user[@]}" env -i PATH="$work/bin" WAVECLOUD_MISSING="" \
    "$work/tree/scripts/install-deps" test >"$work/out" 2>&1 || status=$?
[ "$status" -eq 0 ] && [ ! -s "$work/out" ] ||
    fail "with nothing missing: exit status $status, said: $(cat "$work/out")"

[ "$failures" -eq 0 ] || exit 1
echo "every case passed"
