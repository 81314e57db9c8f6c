#!/usr/bin/env bash
# Pictures of the check-in page (release build, under a private X server and session bus, with a
# data folder and item store of its own), and their comparison:
#   shots.sh <folder>              take one picture per screen into the folder
#   shots.sh compare <old> <new>   pixel by pixel; exit status 1 when any picture differs
# To show that a change leaves the page's look alone: take the pictures on the old tree, then on
# the new one, and compare. BUILD_DIR picks the build folder of the release preset.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build/release}
cmake --preset release -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j 8 --target bench_page_shots >/dev/null
tool="$build/bench/idle/bench_page_shots"
if [[ ${1:-} == compare && $# -eq 3 ]]; then
  exec "$tool" compare "$2" "$3"
fi
[[ $# -eq 1 ]] || { echo "usage: $0 <folder> | compare <old> <new>" >&2; exit 2; }
out=$(mkdir -p "$1" && cd "$1" && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kor-shots-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
env KOR_DATA_DIR="$tmp/data" KOR_STORE_FILE="$tmp/store" \
  "$root/src/platform/shell/run_gui.sh" "$tool" shoot "$out"
