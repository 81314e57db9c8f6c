#!/usr/bin/env bash
# The company wallpaper, 2880 x 1800 with text: rendered in-process against rsvg-convert (a child
# process, as the renderer of the target platform is), interleaved; then this process's resident
# size after 1 and after 50 renders. An optimised build of its own.
# Usage: bench/pclook/run.sh [rounds]   (default 20)
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=${BUILD_DIR:-build/bench-pclook}
cmake --preset dev -B "$dir" -DCMAKE_BUILD_TYPE=Release -DKOR_BENCH=ON >/dev/null
cmake --build "$dir" -j 8 --target bench_pclook >/dev/null
"$dir/bench/pclook/bench_pclook" "$dir/bench/pclook/work" "${1:-20}"
