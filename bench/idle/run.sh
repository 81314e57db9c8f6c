#!/usr/bin/env bash
# Idle cost of the running agent with its check-in window open and polling, against a bare window
# on the same shell (bench_bare_window: same size, one bridge call a second).
#
# Both programs run side by side, each under its own private X server and session bus
# (run_gui.sh), so the same machine load falls on both during the one shared window: each is left
# to settle, then both are sampled over the same seconds. CPU is utime+stime of the program and
# every process below it (the WebKit web and network processes included), with the time of
# descendants that ended and were reaped counted through their reaper's cutime+cstime. RSS is
# VmRSS of each process at the end of the window.
#
# Options: --secs N (sampling window, default 60), --settle N (default 10).
# BUILD_DIR picks the build folder (default build/bench-idle): an optimised build with the
# development seams on, which the agent needs to have its hub pinned to a closed loopback port.
set -euo pipefail

secs=60
settle=10
while [[ $# -gt 0 ]]; do
  case $1 in
    --secs) secs=$2; shift 2 ;;
    --settle) settle=$2; shift 2 ;;
    *) echo "usage: $0 [--secs N] [--settle N]" >&2; exit 2 ;;
  esac
done
[[ $secs =~ ^[0-9]+$ && $secs -gt 0 && $settle =~ ^[0-9]+$ ]] || {
  echo "run.sh: --secs and --settle take whole seconds" >&2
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

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kor-idle-XXXXXX")
gui_agent=
gui_bare=
pid_agent=
pid_bare=
cleanup() {
  # Ending the programs lets each run_gui.sh tidy its own X server and folders.
  for p in $pid_agent $pid_bare; do kill -TERM "$p" 2>/dev/null || true; done
  for g in $gui_agent $gui_bare; do wait "$g" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

mkdir -p "$tmp/agent"
env KOR_DATA_DIR="$tmp/agent/data" KOR_STORE_FILE="$tmp/agent/store" KOR_NO_UPDATE=1 \
  KOR_TEST_RESOLVE=team.orvantis.com:443:127.0.0.1 \
  "$run_gui" "$agent_exe" >"$tmp/agent.out" 2>&1 &
gui_agent=$!
"$run_gui" "$bare_exe" >"$tmp/bare.out" 2>&1 &
gui_bare=$!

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

# Sum of ticks of the listed pids in a dump.
ticks_of() {
  awk 'NR == FNR { want[$1] = 1; next } ($1 in want) { s += $4 } END { print s + 0 }' "$1" "$2"
}

# The pid of a process below gui whose executable is exe.
find_program() {
  local gui=$1 exe dump p
  exe=$(readlink -f "$2")
  dump="$tmp/find.$gui"
  for _ in $(seq 1 400); do
    proc_table >"$dump"
    for p in $(tree_of "$gui" "$dump"); do
      [[ $(readlink "/proc/$p/exe" 2>/dev/null) == "$exe" ]] && { echo "$p"; return 0; }
    done
    kill -0 "$gui" 2>/dev/null || break
    sleep 0.05
  done
  return 1
}

pid_agent=$(find_program "$gui_agent" "$agent_exe") || {
  echo "run.sh: the agent did not start" >&2
  cat "$tmp/agent.out" >&2
  exit 1
}
pid_bare=$(find_program "$gui_bare" "$bare_exe") || {
  echo "run.sh: the bare window did not start" >&2
  cat "$tmp/bare.out" >&2
  exit 1
}
# The X server of each run, for a side figure: the drawing a program asks of it.
xvfb_of() {
  local p
  for p in $(pgrep -P "$1" || true); do
    [[ $(cat "/proc/$p/comm" 2>/dev/null) == Xvfb ]] && { echo "$p"; return 0; }
  done
  echo 0
}
x_agent=$(xvfb_of "$gui_agent")
x_bare=$(xvfb_of "$gui_bare")

log="$tmp/agent/data/logs/core.log"
log_size() { stat -c %s "$log" 2>/dev/null || echo 0; }

echo "settling ${settle} s, then sampling ${secs} s (agent pid $pid_agent, bare pid $pid_bare;" \
  "X servers $x_agent, $x_bare)" >&2
sleep "$settle"

proc_table >"$tmp/t0"
tree_of "$pid_agent" "$tmp/t0" >"$tmp/agent.t0"
tree_of "$pid_bare" "$tmp/t0" >"$tmp/bare.t0"
log0=$(log_size)
start_ns=$(date +%s%N)
sleep "$secs"
proc_table >"$tmp/t1"
end_ns=$(date +%s%N)
log1=$(log_size)

for p in $pid_agent $pid_bare; do
  kill -0 "$p" 2>/dev/null || { echo "run.sh: pid $p ended during the window" >&2; exit 1; }
done

hz=$(getconf CLK_TCK)
wall=$(awk -v a="$start_ns" -v b="$end_ns" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')

# CPU seconds of a tree over the window. A process seen only at the end counts whole (it started
# inside the window); one that ended inside the window was reaped by a member of the tree, whose
# cutime+cstime at the end carry it.
cpu_of() {
  local name=$1 pid=$2 a b
  tree_of "$pid" "$tmp/t1" >"$tmp/$name.t1"
  a=$(ticks_of "$tmp/$name.t0" "$tmp/t0")
  b=$(ticks_of "$tmp/$name.t1" "$tmp/t1")
  awk -v a="$a" -v b="$b" -v hz="$hz" 'BEGIN { printf "%.2f", (b - a) / hz }'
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
  local pid=$1 p comm kb ui=0 web=0 net=0 other=0
  while read -r p; do
    comm=$(cat "/proc/$p/comm" 2>/dev/null) || continue
    kb=$(awk '/^VmRSS:/ { print $2 }' "/proc/$p/status" 2>/dev/null)
    kb=${kb:-0}
    if [[ $p == "$pid" ]]; then
      ui=$kb
    elif [[ $comm == WebKitWebProces* ]]; then
      web=$((web + kb))
    elif [[ $comm == WebKitNetworkPr* ]]; then
      net=$((net + kb))
    else
      other=$((other + kb))
    fi
  done <"$tmp/$2.t1"
  awk -v u="$ui" -v w="$web" -v n="$net" -v o="$other" \
    'BEGIN { printf "%.1f %.1f %.1f %.1f", u / 1024, w / 1024, n / 1024, o / 1024 }'
  printf ' %s\n' "$(awk '/^Threads:/ { print $2 }' "/proc/$pid/status")"
}

cpu_agent=$(cpu_of agent "$pid_agent")
cpu_bare=$(cpu_of bare "$pid_bare")
read -r ui_a web_a net_a oth_a thr_a <<<"$(rss_of "$pid_agent" agent)"
read -r ui_b web_b net_b oth_b thr_b <<<"$(rss_of "$pid_bare" bare)"
xa=$(x_cpu "$x_agent")
xb=$(x_cpu "$x_bare")

echo
echo "idle cost over ${wall} s (after ${settle} s to settle), side by side"
printf '%-8s %8s %8s %9s %9s %9s %9s %7s %8s\n' \
  program "CPU s" "% core" "UI MiB" "web MiB" "net MiB" "other" threads "X CPU s"
row() {
  printf '%-8s %8s %8s %9s %9s %9s %9s %7s %8s\n' "$1" "$2" \
    "$(awk -v c="$2" -v w="$wall" 'BEGIN { printf "%.2f", 100 * c / w }')" "$3" "$4" "$5" "$6" \
    "$7" "$8"
}
row agent "$cpu_agent" "$ui_a" "$web_a" "$net_a" "$oth_a" "$thr_a" "$xa"
row bare "$cpu_bare" "$ui_b" "$web_b" "$net_b" "$oth_b" "$thr_b" "$xb"
echo
awk -v a="$cpu_agent" -v b="$cpu_bare" -v ua="$ui_a" -v ub="$ui_b" 'BEGIN {
  if (b > 0) { r = a / b; printf "CPU agent/bare:          %.2fx   (goal <= 1.2x: %s)\n", r, (r <= 1.2 ? "met" : "MISSED") }
  else printf "CPU agent/bare:          n/a (the bare window used no measurable CPU)\n"
  d = ua - ub
  printf "agent core - bare UI:    %+.1f MiB (goal <= 15 MiB: %s)\n", d, (d <= 15 ? "met" : "MISSED")
}'
awk -v a="$log0" -v b="$log1" -v s="$wall" 'BEGIN {
  printf "agent core.log growth:   %d bytes (%.1f bytes/s)\n", b - a, (b - a) / s }'
echo "(X CPU s: the private X server of each run, not counted above.)"
