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
# split by role (UI = the program itself, web, net). Memory is RSS and PSS of each role at the
# end of the window, from smaps_rollup as smem counts them; the web process of the agent is
# compared with bare2's. The load average at the start and the end is printed with the figures.
#
# Options: --secs N (sampling window, default 60), --settle N (default 10), --runs N (windows in a
# row, each with fresh programs, default 1; with more, the min, median and max of the ratios
# follow).
# With THREADS=1 the CPU of the UI and web processes is also listed by thread name.
# BUILD_DIR picks the build folder of the release preset (default build/release).
#
# The release agent has no seam to pin its hub, so every program runs in a network namespace of
# its own with no interface up (unshare -n, or -rn without root): the agent's tick then meets an
# unreachable hub, as on a machine without a network, and nothing leaves the machine.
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
build=${BUILD_DIR:-$root/build/release}
cmake --preset release -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j 8 --target orvantis-agent bench_bare_window >/dev/null
agent_exe="$build/ORVANTIS Team.app/Contents/MacOS/orvantis-agent"
bare_exe="$build/bench/idle/bench_bare_window"
run_gui="$root/src/platform/shell/run_gui.sh"

offline=()
for try in "unshare -n" "unshare -rn"; do
  # shellcheck disable=SC2086
  if $try true 2>/dev/null; then read -r -a offline <<<"$try"; break; fi
done
[[ ${#offline[@]} -gt 0 ]] || {
  echo "run.sh: cannot make a network namespace (unshare -n); the agent would reach the network" >&2
  exit 1
}

names=(agent bare2 bare1)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kor-idle-XXXXXX")
declare -A gui pid xsrv
cleanup() {
  # Ending the programs lets each run_gui.sh tidy its own X server and folders.
  local n
  # (Their exit statuses say nothing here, and under set -e must not end the script.)
  for n in "${names[@]}"; do [[ -z ${pid[$n]:-} ]] || kill -TERM "${pid[$n]}" 2>/dev/null || true; done
  for n in "${names[@]}"; do [[ -z ${gui[$n]:-} ]] || wait "${gui[$n]}" 2>/dev/null || true; done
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
    local p=${line%% *} comm=${line#*(} rest=${line##*) }
    comm=${comm%)*}
    # shellcheck disable=SC2086
    set -- $rest
    echo "$p ${2} ${comm// /_} $((${12} + ${13} + ${14} + ${15}))"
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

# Memory in MiB of the tree's processes by role, as smem counts it from smaps_rollup: RSS and PSS
# (shared pages split among the processes that map them) of "ui web net other" (sums; web and net
# may be more than one process), then the thread count of the program itself.
mem_of() {
  local name=$1 top=$2 p role rss pss
  declare -A r=([ui]=0 [web]=0 [net]=0 [other]=0) s=([ui]=0 [web]=0 [net]=0 [other]=0)
  while read -r p role; do
    read -r rss pss < <(awk '/^Rss:/ { r = $2 } /^Pss:/ { p = $2 } END { print r + 0, p + 0 }' \
      "/proc/$p/smaps_rollup" 2>/dev/null || echo "0 0")
    r[$role]=$((r[$role] + ${rss:-0}))
    s[$role]=$((s[$role] + ${pss:-0}))
  done <"$tmp/$name.roles"
  awk -v ru="${r[ui]}" -v rw="${r[web]}" -v rn="${r[net]}" -v ro="${r[other]}" \
    -v su="${s[ui]}" -v sw="${s[web]}" -v sn="${s[net]}" -v so="${s[other]}" \
    'BEGIN { printf "%.1f %.1f %.1f %.1f %.1f %.1f %.1f %.1f", ru / 1024, rw / 1024, rn / 1024,
             ro / 1024, su / 1024, sw / 1024, sn / 1024, so / 1024 }'
  printf ' %s\n' "$(awk '/^Threads:/ { print $2 }' "/proc/$top/status")"
}

# Threads of the UI and web processes of every program as "program role tid comm ns", ns being
# the thread's run time from schedstat (nanoseconds, finer than the ticks of stat).
thread_table() {
  local table=$1 n p role f line comm
  for n in "${names[@]}"; do
    tree_of "${pid[$n]}" "$table" | while read -r p; do
      role=$(role_of "$p" "${pid[$n]}" "$table")
      [[ $role == ui || $role == web ]] || continue
      for f in /proc/"$p"/task/*/stat; do
        { read -r line <"$f"; } 2>/dev/null || continue
        comm=${line#*(}
        comm=${comm%)*}
        local ns=0
        { read -r ns _ <"${f%/stat}/schedstat"; } 2>/dev/null || ns=0
        echo "$n $role ${f#/proc/*/task/} ${comm// /_} $ns"
      done
    done
  done | sed 's|/stat | |'
}

# CPU seconds by thread name over the window, for the threads that used a millisecond or more:
# where a program's extra cost goes. Threads of the same name in one process are summed; a thread
# that ended inside the window is not seen.
threads_report() {
  awk '
    FILENAME == ARGV[1] { a[$1 " " $2 " " $3] = $5; next }
    { k = $1 " " $2 " " $3; d = $5 - ((k in a) ? a[k] : 0); s[$1 " " $2 " " $4] += d }
    END { for (k in s) if (s[k] >= 1e6) { split(k, f, " "); printf "%-6s %-4s %-18s %7.3f\n", f[1], f[2], f[3], s[k] / 1e9 } }
  ' "$tmp/th0" "$tmp/th1" | sort -k1,1 -k2,2 -k4,4nr
}

load() { cut -d' ' -f1-3 /proc/loadavg; }

hz=$(getconf CLK_TCK)
ratios="$tmp/ratios"
: >"$ratios"

one_run() {
  local run=$1 n
  mkdir -p "$tmp/agent"
  rm -rf "$tmp/agent/data" "$tmp/agent/store"
  env KOR_DATA_DIR="$tmp/agent/data" KOR_STORE_FILE="$tmp/agent/store" \
    "${offline[@]}" "$run_gui" "$agent_exe" >"$tmp/agent.out" 2>&1 &
  gui[agent]=$!
  "${offline[@]}" "$run_gui" "$bare_exe" --calls 2 >"$tmp/bare2.out" 2>&1 &
  gui[bare2]=$!
  "${offline[@]}" "$run_gui" "$bare_exe" --calls 1 >"$tmp/bare1.out" 2>&1 &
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
  thread_table "$tmp/t0" >"$tmp/th0"
  log0=$(log_size)
  start_ns=$(date +%s%N)
  sleep "$secs"
  proc_table >"$tmp/t1"
  end_ns=$(date +%s%N)
  thread_table "$tmp/t1" >"$tmp/th1"
  log1=$(log_size)
  load1=$(load)

  for n in "${names[@]}"; do
    kill -0 "${pid[$n]}" 2>/dev/null || { echo "run.sh: $n ended during the window" >&2; exit 1; }
  done
  wall=$(awk -v a="$start_ns" -v b="$end_ns" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')

  echo
  echo "run $run: idle cost over ${wall} s (after ${settle} s to settle), side by side;" \
    "load average $load0 at the start, $load1 at the end ($(nproc) cores)"
  printf '%-6s %6s %7s %6s %6s %6s %7s  %-15s %-15s %-15s %5s %7s\n' program "CPU s" "% core" \
    "UI s" "web s" "net s" "X CPU s" "UI RSS/PSS" "web RSS/PSS" "net RSS/PSS" thr "other"
  declare -A cpu
  for n in "${names[@]}"; do
    local all ui web net oth rui rweb rnet pui pweb pnet thr
    read -r all ui web net oth <<<"$(cpu_of "$n" "${pid[$n]}")"
    read -r rui rweb rnet _ pui pweb pnet _ thr <<<"$(mem_of "$n" "${pid[$n]}")"
    cpu[$n]=$all
    echo "$n $rweb $pweb" >>"$tmp/mem.$run"
    printf '%-6s %6s %7s %6s %6s %6s %7s  %-15s %-15s %-15s %5s %7s\n' "$n" "$all" \
      "$(awk -v c="$all" -v w="$wall" 'BEGIN { printf "%.2f", 100 * c / w }')" "$ui" "$web" \
      "$net" "$(x_cpu "${xsrv[$n]}")" "$rui/$pui" "$rweb/$pweb" "$rnet/$pnet" "$thr" "$oth"
  done
  echo "(CPU in seconds over the window; memory in MiB at its end; other: CPU s of any other process)"
  awk '{ rss[$1] = $2; pss[$1] = $3 } END {
    printf "web process agent - bare2:    RSS %+.1f MiB, PSS %+.1f MiB   (goal <= +20 MiB: %s)\n",
      rss["agent"] - rss["bare2"], pss["agent"] - pss["bare2"],
      (rss["agent"] - rss["bare2"] <= 20 && pss["agent"] - pss["bare2"] <= 20 ? "met" : "MISSED") }' \
    "$tmp/mem.$run"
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
  if [[ -n ${THREADS:-} ]]; then
    echo "CPU s by thread (THREADS set):"
    threads_report
  fi
  cleanup
}

for r in $(seq 1 "$runs"); do one_run "$r"; done
echo "(X CPU s: the private X server of each run, not counted in CPU s.)"
if [[ $runs -gt 1 ]]; then
  # Runs whose bare window used no measurable CPU have no ratio (-1) and are left out.
  for k in 1 2; do
    name=$([[ $k == 1 ]] && echo "agent/bare2" || echo "agent/bare1")
    awk -v k="$k" '$k >= 0 { print $k }' "$ratios" | sort -n | awk -v name="$name" '{ v[NR] = $1 }
      END {
        if (NR == 0) { printf "%s: no run with a ratio\n", name; exit }
        printf "%s over %d runs: min %.2fx, median %.2fx, max %.2fx\n", name, NR, v[1],
          (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2), v[NR] }'
  done
fi
