#!/bin/sh
# Measures redact() with 64 live secrets on 8 KiB log lines beside `grep -F -f secrets` over the
# same lines, in one run of bench_redact (a release build). Compare the bytes_per_second of
# BM_Redact/64 with that of BM_GrepF. Extra arguments go to the benchmark, for example
# --benchmark_repetitions=5.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build/bench-redact}
cmake --preset release -S "$root" -B "$build" >/dev/null
cmake --build "$build" --target bench_redact >/dev/null
exec "$build/bench/redact/bench_redact" "$@"
