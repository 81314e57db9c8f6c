#!/usr/bin/env bash
# Runs a command under a private X server (1440 x 900) and a private session bus, with home,
# runtime and cache folders of its own, so desktop tests can run side by side. Xvfb picks a free
# display itself (-displayfd), which xvfb-run -a cannot do without a race.
set -uo pipefail

work=$(mktemp -d "${TMPDIR:-/tmp}/kor-gui-XXXXXX") || exit 1
xpid=
group=
cleanup() {
  # The command runs in a process group of its own; WebKit's helper processes end shortly after
  # it. Wait for them (then stop any left) so that none writes into the folder after its removal.
  if [[ -n "$group" ]]; then
    for _ in $(seq 1 100); do
      kill -0 -- "-$group" 2>/dev/null || break
      sleep 0.05
    done
    kill -KILL -- "-$group" 2>/dev/null
  fi
  if [[ -n "$xpid" ]]; then
    kill "$xpid" 2>/dev/null
    wait "$xpid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

Xvfb -displayfd 3 -screen 0 1440x900x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xpid=$!
for _ in $(seq 1 400); do
  [[ -s "$work/display" ]] && break
  kill -0 "$xpid" 2>/dev/null || break
  sleep 0.05
done
display=$(tr -d '\n' <"$work/display")
if [[ -z "$display" ]]; then
  echo "run_gui: Xvfb did not start" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi

mkdir -p -m 700 "$work/run" "$work/home"
export DISPLAY=":$display" GDK_BACKEND=x11 NO_AT_BRIDGE=1
export XDG_RUNTIME_DIR="$work/run" HOME="$work/home"
export XDG_DATA_HOME="$work/home/.local/share" XDG_CACHE_HOME="$work/home/.cache"
export XDG_CONFIG_HOME="$work/home/.config"
# Pages load from loopback only; no proxy of the machine may stand in between.
unset WAYLAND_DISPLAY http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
export no_proxy="127.0.0.1,localhost" NO_PROXY="127.0.0.1,localhost"

# GTK, GLib and WebKit keep caches for the life of the process, which LeakSanitizer would report;
# full unwinding lets the suppressions see the library frames.
here=$(cd "$(dirname "$0")" && pwd)
export LSAN_OPTIONS="suppressions=$here/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export ASAN_OPTIONS="fast_unwind_on_malloc=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export GTK_A11Y=none

setsid --wait dbus-run-session -- "$@" &
group=$!
wait "$group"
