#!/usr/bin/env bash
# Signed against unsigned GETs on one kept-alive TLS connection to the test hub. The test hub is
# reached through the development seams, so this is an optimised build with the seams on.
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=${BUILD_DIR:-build/bench-hub}
cmake --preset dev -B "$dir" -DCMAKE_BUILD_TYPE=Release -DKOR_BENCH=ON >/dev/null
cmake --build "$dir" -j "$(nproc)" --target bench_hub >/dev/null
"$dir/bench/hub/bench_hub" --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true "$@"
