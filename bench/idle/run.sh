#!/usr/bin/env bash
# Idle cost of the running agent with its check-in window open and polling, against two bare
# windows on the same shell (bench_bare_window: same size; "bare2" makes the check-in page's two
# bridge calls a second with answers of the agent's sizes, "bare1" one call a second).
#
# The three programs run side by side, each under its own private X server and session bus
# (run_gui.sh), so the same machine load falls on all of them during the one shared window: each
# is left to settle, then all are sampled over the same seconds. CPU is utime+stime of the program
# and every process below it (the WebKit web and network processes included), with the time of
# descendants that ended and were reaped counted through their reaper's cutime+cstime; it is also
# split by role (UI = the program itself, web, net). RSS is VmRSS of each process at the end of
# the window. The load average at the start and the end is printed with the figures.
#
# Options: --secs N (sampling window, default 60), --settle N (default 10), --runs N (windows in a
# row, each with fresh programs, default 1; with more, the min and median of the ratios follow).
# BUILD_DIR picks the build folder (default build/bench-idle): an optimised (Release) build with
# the development seams on, which the agent needs to have its hub pinned to a closed loopback port.
set -euo pipefail

secs=60
settle=10
runs=1
while [[ $# -gt 0 ]]; do
  case $1 in
    --secs) secs=$2; shift 2 ;;
    --settle) settle=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) echo "usage: $0 [--secs N] [--settle N] [--runs N]" >&2; exit 2 ;;
  esac
done
[[ $secs =~ ^[0-9]+$ && $secs -gt 0 && $settle =~ ^[0-9]+$ && $runs =~ ^[0-9]+$ && $runs -gt 0 ]] || {
  echo "run.sh: --secs, --settle and --runs take whole numbers" >&2
  exit 2
}

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build/bench-idle}
cmake --preset dev -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKOR_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target orvantis-agent bench_bare_window >/dev/null
agent_exe="$build/ORVANTIS Team.app/Contents/MacOS/orvantis-agent"
bare_exe="$build/bench/idle/bench_bare_window"
run_gui="$root/src/platform/shell/run_gui.sh"

# The hub's name is pinned to 127.0.0.1:443, which must stay closed: the agent then sends nothing
# anywhere, and its tick meets a refused connection, as on a machine without a network.
if (exec 3<>/dev/tcp/127.0.0.1/443) 2>/dev/null; then
  echo "run.sh: something listens on 127.0.0.1:443; the agent would talk to it" >&2
  exit 1
fi

names=(agent bare2 bare1)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kor-idle-XXXXXX")
declare -A gui pid xsrv
cleanup() {
  # Ending the programs lets each run_gui.sh tidy its own X server and folders.
  local n
  for n in "${names[@]}"; do [[ -n ${pid[$n]:-} ]] && kill -TERM "${pid[$n]}" 2>/dev/null; done
  for n in "${names[@]}"; do [[ -n ${gui[$n]:-} ]] && wait "${gui[$n]}" 2>/dev/null; done
  pid=()
  gui=()
  return 0
}
trap 'cleanup; rm -rf "$tmp"' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# All of /proc as "pid ppid comm ticks", ticks = utime+stime+cutime+cstime. The command name sits
# in parentheses and may hold spaces, so the fields are counted from the last ")".
proc_table() {
  local f line
  for f in /proc/[0-9]*/stat; do
    { read -r line <"$f"; } 2>/dev/null || continue
    local pid=${line%% *} comm=${line#*(} rest=${line##*) }
    comm=${comm%)*}
    # shellcheck disable=SC2086
    set -- $rest
    echo "$pid ${2} ${comm// /_} $((${12} + ${13} + ${14} + ${15}))"
  done
}

# Pids of root and all its descendants, one a line, from a proc_table dump.
tree_of() {
  awk -v root="$1" '{ parent[$1] = $2; n[NR] = $1 }
    END {
      keep[root] = 1; changed = 1
      while (changed) {
        changed = 0
        for (i = 1; i <= NR; i++) { p = n[i]; if (!(p in keep) && (parent[p] in keep)) { keep[p] = 1; changed = 1 } }
      }
      for (p in keep) print p
    }' "$2"
}

# The pid of a process below gui whose executable is exe.
find_program() {
  local g=$1 exe dump p
  exe=$(readlink -f "$2")
  dump="$tmp/find.$g"
  for _ in $(seq 1 400); do
    proc_table >"$dump"
    for p in $(tree_of "$g" "$dump"); do
      [[ $(readlink "/proc/$p/exe" 2>/dev/null) == "$exe" ]] && { echo "$p"; return 0; }
    done
    kill -0 "$g" 2>/dev/null || break
    sleep 0.05
  done
  return 1
}

# The X server of each run, for a side figure: the drawing a program asks of it.
xvfb_of() {
  local p
  for p in $(pgrep -P "$1" || true); do
    [[ $(cat "/proc/$p/comm" 2>/dev/null) == Xvfb ]] && { echo "$p"; return 0; }
  done
  echo 0
}

# The role of a process of a tree: ui (the program itself), web, net or other.
role_of() {
  local p=$1 top=$2 comm
  [[ $p == "$top" ]] && { echo ui; return; }
  comm=$(awk -v p="$p" '$1 == p { print $3 }' "$3")
  case $comm in
    WebKitWebProces*) echo web ;;
    WebKitNetworkPr*) echo net ;;
    *) echo other ;;
  esac
}

# CPU seconds of a tree over the window by role: "all ui web net other". A process seen only at
# the end counts whole (it started inside the window); one that ended inside the window was reaped
# by a member of the tree, whose cutime+cstime at the end carry it.
cpu_of() {
  local name=$1 top=$2 p role
  tree_of "$top" "$tmp/t1" >"$tmp/$name.t1"
  while read -r p; do
    role=$(role_of "$p" "$top" "$tmp/t1")
    echo "$p $role"
  done <"$tmp/$name.t1" >"$tmp/$name.roles"
  awk -v hz="$hz" '
    FILENAME == ARGV[1] { role[$1] = $2; next }
    FILENAME == ARGV[2] { if ($1 in role) a[$1] = $4; next }
    ($1 in role) { d = $4 - (($1 in a) ? a[$1] : 0); s[role[$1]] += d; all += d }
    END { printf "%.2f %.2f %.2f %.2f %.2f", all / hz, s["ui"] / hz, s["web"] / hz, s["net"] / hz, s["other"] / hz }
  ' "$tmp/$name.roles" "$tmp/t0" "$tmp/t1"
}

x_cpu() {
  local a b
  [[ $1 != 0 ]] || { echo n/a; return; }
  a=$(awk -v p="$1" '$1 == p { print $4 }' "$tmp/t0")
  b=$(awk -v p="$1" '$1 == p { print $4 }' "$tmp/t1")
  awk -v a="${a:-0}" -v b="${b:-0}" -v hz="$hz" 'BEGIN { printf "%.2f", (b - a) / hz }'
}

# RSS in MiB of the tree's processes by role: "ui web net other" (sums; web and net may be more
# than one process), then the thread count of the program itself.
rss_of() {
  local name=$1 top=$2 p role kb ui=0 web=0 net=0 other=0
  while read -r p role; do
    kb=$(awk '/^VmRSS:/ { print $2 }' "/proc/$p/status" 2>/dev/null)
    kb=${kb:-0}
    case $role in
      ui) ui=$kb ;;
      web) web=$((web + kb)) ;;
      net) net=$((net + kb)) ;;
      *) other=$((other + kb)) ;;
    esac
  done <"$tmp/$name.roles"
  awk -v u="$ui" -v w="$web" -v n="$net" -v o="$other" \
    'BEGIN { printf "%.1f %.1f %.1f %.1f", u / 1024, w / 1024, n / 1024, o / 1024 }'
  printf ' %s\n' "$(awk '/^Threads:/ { print $2 }' "/proc/$top/status")"
}

load() { cut -d' ' -f1-3 /proc/loadavg; }

hz=$(getconf CLK_TCK)
ratios="$tmp/ratios"
: >"$ratios"

one_run() {
  local run=$1 n
  mkdir -p "$tmp/agent"
  rm -rf "$tmp/agent/data" "$tmp/agent/store"
  env KOR_DATA_DIR="$tmp/agent/data" KOR_STORE_FILE="$tmp/agent/store" KOR_NO_UPDATE=1 \
    KOR_TEST_RESOLVE=team.orvantis.com:443:127.0.0.1 \
    "$run_gui" "$agent_exe" >"$tmp/agent.out" 2>&1 &
  gui[agent]=$!
  "$run_gui" "$bare_exe" --calls 2 >"$tmp/bare2.out" 2>&1 &
  gui[bare2]=$!
  "$run_gui" "$bare_exe" --calls 1 >"$tmp/bare1.out" 2>&1 &
  gui[bare1]=$!

  for n in "${names[@]}"; do
    local exe=$bare_exe
    [[ $n == agent ]] && exe=$agent_exe
    pid[$n]=$(find_program "${gui[$n]}" "$exe") || {
      echo "run.sh: $n did not start" >&2
      cat "$tmp/$n.out" >&2
      exit 1
    }
    xsrv[$n]=$(xvfb_of "${gui[$n]}")
  done

  local log="$tmp/agent/data/logs/core.log" log0 log1 load0 load1 start_ns end_ns wall
  log_size() { stat -c %s "$log" 2>/dev/null || echo 0; }

  echo "run $run: settling ${settle} s, then sampling ${secs} s (pids: agent ${pid[agent]}," \
    "bare2 ${pid[bare2]}, bare1 ${pid[bare1]})" >&2
  sleep "$settle"

  load0=$(load)
  proc_table >"$tmp/t0"
  log0=$(log_size)
  start_ns=$(date +%s%N)
  sleep "$secs"
  proc_table >"$tmp/t1"
  end_ns=$(date +%s%N)
  log1=$(log_size)
  load1=$(load)

  for n in "${names[@]}"; do
    kill -0 "${pid[$n]}" 2>/dev/null || { echo "run.sh: $n ended during the window" >&2; exit 1; }
  done
  wall=$(awk -v a="$start_ns" -v b="$end_ns" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')

  echo
  echo "run $run: idle cost over ${wall} s (after ${settle} s to settle), side by side;" \
    "load average $load0 at the start, $load1 at the end ($(nproc) cores)"
  printf '%-6s %6s %7s %6s %6s %6s %7s %7s %7s %7s %5s %7s\n' program "CPU s" "% core" \
    "UI s" "web s" "net s" "UI MiB" "web MiB" "net MiB" "other" thr "X CPU s"
  declare -A cpu
  for n in "${names[@]}"; do
    local all ui web net oth rui rweb rnet roth thr
    read -r all ui web net oth <<<"$(cpu_of "$n" "${pid[$n]}")"
    read -r rui rweb rnet roth thr <<<"$(rss_of "$n" "${pid[$n]}")"
    cpu[$n]=$all
    printf '%-6s %6s %7s %6s %6s %6s %7s %7s %7s %7s %5s %7s\n' "$n" "$all" \
      "$(awk -v c="$all" -v w="$wall" 'BEGIN { printf "%.2f", 100 * c / w }')" "$ui" "$web" \
      "$net" "$rui" "$rweb" "$rnet" "$roth" "$thr" "$(x_cpu "${xsrv[$n]}")"
  done
  echo
  awk -v a="${cpu[agent]}" -v b2="${cpu[bare2]}" -v b1="${cpu[bare1]}" -v f="$ratios" 'BEGIN {
    r2 = b2 > 0 ? a / b2 : -1; r1 = b1 > 0 ? a / b1 : -1
    if (r2 >= 0) printf "CPU agent/bare2 (two calls): %.2fx   (goal <= 1.1x: %s)\n", r2, (r2 <= 1.1 ? "met" : "MISSED")
    else print "CPU agent/bare2 (two calls): n/a (the bare window used no measurable CPU)"
    if (r1 >= 0) printf "CPU agent/bare1 (one call):  %.2fx\n", r1
    else print "CPU agent/bare1 (one call):  n/a"
    printf "%s %s\n", r2, r1 >> f
  }'
  awk -v a="$log0" -v b="$log1" -v s="$wall" 'BEGIN {
    printf "agent core.log growth:       %d bytes (%.1f bytes/s)\n", b - a, (b - a) / s }'
  cleanup
}

for r in $(seq 1 "$runs"); do one_run "$r"; done
echo "(X CPU s: the private X server of each run, not counted above.)"
if [[ $runs -gt 1 ]]; then
  sort -n -k1,1 "$ratios" | awk '{ v[NR] = $1 } END {
    printf "agent/bare2 over %d runs: min %.2fx, median %.2fx\n", NR, v[1], (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
  sort -n -k2,2 "$ratios" | awk '{ v[NR] = $2 } END {
    printf "agent/bare1 over %d runs: min %.2fx, median %.2fx\n", NR, v[1], (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
fi
