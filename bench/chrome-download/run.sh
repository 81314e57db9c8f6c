#!/usr/bin/env bash
# The Chrome installer download (chrome_install::download) against curl -o of the same 250 MiB
# package from the test hub, interleaved. The test hub answers for Google's download host through
# the development seams, so this is an optimised build with the seams on. The package is made once
# in the build folder.
# Usage: bench/chrome-download/run.sh [rounds]   (default 5)
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=${BUILD_DIR:-build/bench-chrome}
# Quiet unless something fails.
quiet() {
  local out
  out=$("$@" 2>&1) || { printf '%s\n' "$out" >&2; return 1; }
}
quiet cmake --preset dev -B "$dir" -DCMAKE_BUILD_TYPE=Release -DKOR_BENCH=ON
quiet cmake --build "$dir" -j 8 --target bench_chrome_download
"$dir/bench/chrome-download/bench_chrome_download" "$dir/bench/chrome-download/work" "${1:-5}"
