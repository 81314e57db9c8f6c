#!/usr/bin/env bash
# Module installation from the test hub against curl + sha256sum + unzip of the same 200 MiB
# archive, interleaved. The test hub is reached through the development seams, so this is an
# optimised build with the seams on. The archive is made once in the build folder.
# Usage: bench/modules/run.sh [rounds]   (default 5)
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=${BUILD_DIR:-build/bench-modules}
cmake --preset dev -B "$dir" -DCMAKE_BUILD_TYPE=Release -DKOR_BENCH=ON >/dev/null
cmake --build "$dir" -j 8 --target bench_modules >/dev/null
"$dir/bench/modules/bench_modules" "$dir/bench/modules/work" "${1:-5}"
