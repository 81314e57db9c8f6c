#!/bin/sh
# Measures redact() in one run of bench_redact (a release build):
# - BM_Redact/64 against BM_GrepF: redaction with 64 live secrets on 8 KiB log lines beside
#   `grep -F -f secrets` over the same lines; compare their bytes_per_second;
# - BM_Shape: hostile texts beside plain log text at 8 KiB and 512 KiB; the table at the end gives
#   each one's time per byte and its ratio to plain text of the same size (goal: at most 3).
# Extra arguments go to the benchmark, for example --benchmark_repetitions=5 (the table then
# uses the medians) or --benchmark_filter=BM_Shape.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build/release}
cmake --preset release -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j 8 --target bench_redact >/dev/null
json=$build/bench/redact/results.json
"$build/bench/redact/bench_redact" --benchmark_out="$json" --benchmark_out_format=json "$@"
# The JSON report has one field to a line; each run's "name" comes before its "per_byte".
awk '
  /^ *"name": "BM_Shape\// {
    name = $0; sub(/^ *"name": "/, "", name); sub(/",?$/, "", name)
    n = split(name, part, "/")
    kind = part[n] ~ /_(mean|stddev|cv)$/ ? "skip" : part[n] ~ /_median$/ ? "median" : "run"
    key = part[2] " " part[3]
    next
  }
  /^ *"per_byte":/ && key != "" {
    value = $2; sub(/,$/, "", value)
    if (kind == "median" || (kind == "run" && !(key in median))) t[key] = value * 1e9
    if (kind == "median") median[key] = 1
    if (kind != "skip" && !(key in seen)) { seen[key] = 1; order[++count] = key }
    key = ""
  }
  END {
    printf "\n%-16s %8s %9s %7s\n", "shape", "bytes", "ns/byte", "ratio"
    for (i = 1; i <= count; ++i) {
      split(order[i], f, " ")
      base = t["plain " f[2]]
      printf "%-16s %8s %9.3f %7.2f\n", f[1], f[2], t[order[i]], base ? t[order[i]] / base : 0
    }
  }' "$json"
