#!/usr/bin/env bash
# Builds qovi-server as an earlier release made it, for the upgrade test: from
# this checkout's own history, into a cache kept by commit outside the build
# folder, so that it is built once per machine.
#
#   bash scripts/previous-release.sh COMMIT            builds it if needed, prints its path
#   bash scripts/previous-release.sh --cached COMMIT   prints its path, or why it is not there (exit 3)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cached=false
if [ "${1:-}" = --cached ]; then
    cached=true
    shift
fi
commit=${1:?usage: previous-release.sh [--cached] COMMIT}
cache=${QOVI_RELEASE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/qovi/releases}/$commit
program=$cache/build/qovi-server

if [ -x "$program" ]; then
    echo "$program"
    exit 0
fi
if $cached; then
    if [ -f "$cache.failed" ]; then
        cat "$cache.failed" >&2
    else
        echo "the release $commit is not built" >&2
    fi
    exit 3
fi

mkdir -p "$(dirname "$cache")"
# One build at a time: the normal and the sanitizer suites may ask together.
exec 9>"$cache.lock"
flock 9
if [ -x "$program" ]; then
    echo "$program"
    exit 0
fi
rm -f "$cache.failed"
fail() {
    echo "$1" | tee "$cache.failed" >&2
    exit 3
}
git -C "$root" cat-file -e "$commit^{commit}" 2>/dev/null ||
    fail "the release $commit is not in this checkout's history (a shallow clone?)"
work=$cache.tmp
rm -rf "$work"
mkdir -p "$work/src"
git -C "$root" archive "$commit" | tar -x -C "$work/src"
# Its own compiler options: a warning of a newer compiler must not stop it.
cmake -S "$work/src" -B "$work/build" -G Ninja -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    >"$work/configure.log" 2>&1 || fail "the release $commit does not configure: $(tail -n 3 "$work/configure.log")"
cmake --build "$work/build" --target qovi-server >"$work/build.log" 2>&1 ||
    fail "the release $commit does not build: $(tail -n 3 "$work/build.log")"
rm -rf "$cache"
mv "$work" "$cache"
echo "$program"
