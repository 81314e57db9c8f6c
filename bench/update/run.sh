#!/usr/bin/env bash
# The core's self-update from the test hub against cp -a + curl + minisign -V + tar -xzf + mv on
# the same 300 MiB, 3,000-file bundle package, interleaved. The test hub is reached through the
# development seams, so this is an optimised build with the seams on. The bundles, the key and the
# signed package are made once in the build folder.
# Usage: bench/update/run.sh [rounds]   (default 5)
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=${BUILD_DIR:-build/bench-update}
cmake --preset dev -B "$dir" -DCMAKE_BUILD_TYPE=Release -DKOR_BENCH=ON >/dev/null
cmake --build "$dir" -j 8 --target bench_update >/dev/null
"$dir/bench/update/bench_update" "$dir/bench/update/work" "${1:-5}"
