#!/usr/bin/env bash
# The shell's test build with a page that drives the channel: a close with an update waiting
# is held once and hands over to the page; the watchdog ends the window later.
#   channel_smoke.sh SHELL XWIN
set -uo pipefail
shell_bin="$1"
xwin="$2"
if [ -z "${KORVANI_SMOKE_INNER:-}" ]; then
  export KORVANI_SMOKE_INNER=1
  exec xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- bash "$0" "$@"
fi
work="$(mktemp -d)"
pids=()
fail=0
check() { local what="$1"; shift; if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; fail=1; fi; }
wait_for() { local until=$((SECONDS + $1)); shift; while [ $SECONDS -lt $until ]; do "$@" && return 0; sleep 0.3; done; return 1; }
# Only a process that is still our child is stopped: an ended one's pid may be another's now.
cleanup() {
  for p in "${pids[@]}"; do
    [ "$(ps -o ppid= -p "$p" 2>/dev/null | tr -d ' ')" = "$$" ] && kill "$p" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home" NO_COLOR=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 KORVANI_DATA_DIR="$work/data"
notes="$HOME/.local/share/vn.korvani.desktop"
mkdir -p "$HOME"

start_shell() {
  rm -rf "$notes"
  "$shell_bin" >"$work/shell.log" 2>&1 &
  shell_pid=$!
  pids+=("$shell_pid")
  check "the test page is ready" wait_for 30 test -f "$notes/ready.txt"
  win=$("$xwin" find Korvani)
}
alive() { kill -0 "$shell_pid" 2>/dev/null; }
gone() { ! alive; }

start_shell
check "a path with .. is refused" grep -q '^refused' "$notes/dotdot.txt"
check "nothing written outside the folder" test ! -e "$notes/../escape.txt"
check "pending as a string is refused" grep -qx refused "$notes/string_pending.txt"
check "the page reads the version" grep -qx 0.1.63 "$notes/version.txt"
"$xwin" close "$win"
check "the first close gives the page one event" wait_for 10 grep -qx 1 "$notes/events.txt"
sleep 1
check "the window stays" alive
check "still exactly one event" grep -qx 1 "$notes/events.txt"
"$xwin" close "$win"
check "a second close during the hand-off closes at once" wait_for 5 gone

start_shell
held_at=$SECONDS
"$xwin" close "$win"
check "held again in a new process" wait_for 10 grep -qx 1 "$notes/events.txt"
sleep 20
check "still open 20 s later" alive
check "the watchdog ends it about 30 s after the close" wait_for 20 gone
check "not before 28 s" test $((SECONDS - held_at)) -ge 28
[ $fail -ne 0 ] && cat "$work/shell.log"
exit $fail
