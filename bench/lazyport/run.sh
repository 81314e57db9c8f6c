#!/bin/sh
# The bridge of lazily started modules against the module itself (a release build): an echo module
# started by the manager, with 1 GiB through the bridge and straight to the module in turn, 64-byte
# round trips on both paths, and the first echoed byte of a connection to the stopped module
# against the module's own start-to-listen time. Extra argument: the number of rounds (default 4).
# BUILD_DIR picks the build folder of the release preset (default build/release).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build/release}
cmake --preset release -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j 4 --target bench_lazyport modules_child >/dev/null
"$build/bench/lazyport/bench_lazyport" "$build/src/modules/modules_child" "$@"
