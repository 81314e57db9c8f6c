#!/bin/sh
# Round trips of a trivial command through the real invoke bridge (a release build, under a
# private X server and session bus): a page calls get_view 1,000 times in a row, after 100 calls
# of warm-up. Prints p50, p99 and the mean, measured between arrivals at the handler (the full
# round trip) and in the page. Extra arguments: the number of calls.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build/bench-bridge}
cmake --preset release -S "$root" -B "$build" >/dev/null
cmake --build "$build" --target bench_bridge >/dev/null
exec "$root/src/platform/shell/run_gui.sh" "$build/bench/bridge/bench_bridge" "$@"
