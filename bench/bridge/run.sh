#!/bin/sh
# Round trips through the real invoke bridge (a release build, under a private X server and session
# bus, with a data folder and item store of its own): a page calls the agent's get_view and a
# trivial command in turn, 1,000 times each per view after 100 calls of warm-up, and the p50, p99
# and mean of both are printed side by side with their ratio. Extra arguments: the number of calls.
# BUILD_DIR picks the build folder of the release preset (default build/release).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build/release}
cmake --preset release -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j 8 --target bench_bridge >/dev/null
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kor-bridge-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
KOR_DATA_DIR="$tmp/data" KOR_STORE_FILE="$tmp/store" \
  "$root/src/platform/shell/run_gui.sh" "$build/bench/bridge/bench_bridge" "$@"
