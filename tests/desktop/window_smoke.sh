#!/usr/bin/env bash
# The real desktop program in a real window: Xvfb and a session bus of its own, a temporary
# data folder, a free port in place of 44000.
#   window_smoke.sh KORVANI XWIN  (runs itself again under xvfb-run and dbus-run-session)
set -uo pipefail
korvani="$1"
xwin="$2"
if [ -z "${KORVANI_SMOKE_INNER:-}" ]; then
  command -v xvfb-run >/dev/null || { echo "xvfb-run missing (scripts/setup.sh installs xvfb)" >&2; exit 2; }
  export KORVANI_SMOKE_INNER=1
  exec xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- bash "$0" "$@"
fi

work="$(mktemp -d)"
pids=()
fail=0
check() {  # check DESCRIPTION COMMAND...
  local what="$1"; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; fail=1; fi
}
# Only processes that are still ours are stopped: a pid whose process has ended may belong to
# another program by now (other tests run beside this one).
cleanup() {
  local pg pgs=()
  for p in "${pids[@]}"; do
    [ "$(ps -o ppid= -p "$p" 2>/dev/null | tr -d ' ')" = "$$" ] && kill "$p" 2>/dev/null
  done
  for d in "$work"/data*/pgdata; do
    [ -f "$d/postmaster.pid" ] || continue
    pg="$(head -1 "$d/postmaster.pid")"
    tr '\0' ' ' < "/proc/$pg/cmdline" 2>/dev/null | grep -qF -- "$d" && kill -INT "$pg" 2>/dev/null && pgs+=("$pg")
  done
  # A fast shutdown; its files are removed once it has let go of them.
  for pg in "${pgs[@]}"; do wait_for 10 gone_pid "$pg"; done
  rm -rf "$work"
}
trap cleanup EXIT
. "$(dirname "$0")/../support/free_port.sh"
# The polls wait on a pipe that never delivers (a read with a time-out is bash's own) instead of
# starting a sleep program each round: forks cost seconds on a loaded machine.
exec {nap_fd}<> <(:)
nap() { read -r -t "$1" -u "$nap_fd"; }
wait_for() {  # wait_for SECONDS COMMAND...
  local until=$((SECONDS + $1)); shift
  while [ $SECONDS -lt $until ]; do "$@" && return 0; nap 0.1; done
  return 1
}
gone_pid() { ! kill -0 "$1" 2>/dev/null; }
in_log() { grep -q -- "$2" "$1"; }
count_in_log() { grep -c -- "$2" "$1"; }

export HOME="$work/home" NO_COLOR=1 WEBKIT_DISABLE_COMPOSITING_MODE=1
mkdir -p "$HOME"
claim_free_port port
# The program that takes the port later starts now, while the windows run (a Python start takes
# seconds on a loaded machine), and waits for its cue on a pipe.
mkfifo "$work/take_port"
"${KORVANI_PYTHON:-python3}" -c 'import socket,time,sys;sys.stdin.readline();s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1);s.bind(("127.0.0.1",int(sys.argv[1])));s.listen();time.sleep(300)' "$port" <"$work/take_port" &
pids+=("$!")
exec {take_fd}>"$work/take_port"
# Under CTest the data folder made once per run is copied (tests/support/make_cluster.sh): the
# window then starts on an existing cluster, without initdb and the first migration run.
if [ -n "${KORVANI_TEST_CLUSTER:-}" ] && [ -f "$KORVANI_TEST_CLUSTER/pgdata/PG_VERSION" ]; then
  cp -a "$KORVANI_TEST_CLUSTER" "$work/data"
fi
export KORVANI_DATA_DIR="$work/data" KORVANI_DESKTOP_LISTEN="127.0.0.1:$port"
log="$work/first.log"
# The window logs to standard output.
"$korvani" >"$log" 2>"$work/first.err" &
first=$!
pids+=("$first")

check "the window comes up" wait_for 30 "$xwin" find Korvani
win=$("$xwin" find Korvani)
check "it opens at 1280x800" test "$("$xwin" size "$win")" = 1280x800
"$xwin" resize "$win" 800 500
# Without a window manager the X server takes the 800x500 first and the window then sets itself
# back to its least size: wait for where it settles, not for the first change.
settled() {
  local s
  s=$("$xwin" size "$win")
  [ "$s" != 1280x800 ] && [ "${s%x*}" -ge 1024 ] && [ "${s#*x}" -ge 600 ]
}
wait_for 10 settled
size=$("$xwin" size "$win"); w=${size%x*}; h=${size#*x}
check "a resize to 800x500 stops at 1024x600 ($size)" test "$w" -ge 1024 -a "$h" -ge 600
check "the server starts" wait_for 120 in_log "$log" "boot 100%"
check "the page asks for the health" wait_for 30 in_log "$log" "method=GET uri=/api/health "
check "the page asks for the owner account" wait_for 30 in_log "$log" "method=GET uri=/api/auth/status "
command -v import >/dev/null && import -window root "${KORVANI_SMOKE_SHOT:-$work/shot.png}" 2>/dev/null

"$xwin" unmap "$win"
mapped_is() { [ "$("$xwin" mapped "$win")" = "$1" ]; }
check "the window is hidden" wait_for 15 mapped_is no
start=$SECONDS
timeout 20 "$korvani" >"$work/second.log" 2>&1
status=$?
check "a second start exits 0 (status $status)" test "$status" = 0
check "within seconds" test $((SECONDS - start)) -le 10
check "the second start starts no server" test "$(count_in_log "$work/second.log" "boot ")" = 0
check "the first window is shown again" wait_for 5 mapped_is yes
check "one server start in the first program" test "$(count_in_log "$log" "boot 3%")" = 1

"$xwin" close "$win"
check "a close without an update waiting ends the program" wait_for 10 gone_pid "$first"

# With the port taken the window stays on the boot screen, and one error line says why.
echo take >&"$take_fd"
check "the port is taken" wait_for 60 listening "$port"
log="$work/taken.log"
"$korvani" >"$log" 2>&1 &
third=$!
pids+=("$third")
check "the window comes up again" wait_for 30 "$xwin" find Korvani
check "the start fails with an error line" wait_for 120 in_log "$log" "Embedded server error: "
nap 2
check "exactly one error line" test "$(count_in_log "$log" "Embedded server error: ")" = 1
check "the window stays" kill -0 "$third"
check "the window is still there" "$xwin" find Korvani

if [ $fail -ne 0 ]; then
  # The first window's standard error holds what GTK, WebKit or the session bus said when the
  # window did not come up at all.
  for f in first.log first.err second.log taken.log; do echo "--- $f"; cat "$work/$f" 2>/dev/null; done
fi
exit $fail
