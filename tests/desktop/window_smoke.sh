#!/usr/bin/env bash
# The desktop window with its server, in a real window: Xvfb and a session bus of its own, a
# temporary data folder. The shell's test program serves on a free port in place of 44000 (the
# program itself has no such switch): its test page saves a backup archive through the save
# dialog and then goes on to the UI's own page. The program itself then starts with the test
# program's switch set and still takes port 44000.
#   window_smoke.sh KORVANI SHELL_TEST XWIN  (runs itself again under xvfb-run and dbus-run-session)
set -uo pipefail
korvani="$1"
shell_test="$2"
xwin="$3"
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
# The program that takes port 44000 later starts now, while the windows run (a Python start
# takes seconds on a loaded machine), and waits for its cue on a pipe. It says whether it got the
# port: another program (another run of this test among them) may hold it already.
mkfifo "$work/take_port"
"${KORVANI_PYTHON:-python3}" -c '
import os, socket, sys, time
sys.stdin.readline()
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind(("127.0.0.1", 44000))
    s.listen()
    said = "bound"
except OSError:
    said = "busy"
open(sys.argv[1] + ".tmp", "w").write(said)
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
time.sleep(300)' "$work/taken" <"$work/take_port" &
pids+=("$!")
exec {take_fd}>"$work/take_port"
# Under CTest the data folder made once per run is copied (tests/support/make_cluster.sh): the
# window then starts on an existing cluster, without initdb and the first migration run.
if [ -n "${KORVANI_TEST_CLUSTER:-}" ] && [ -f "$KORVANI_TEST_CLUSTER/pgdata/PG_VERSION" ]; then
  cp -a "$KORVANI_TEST_CLUSTER" "$work/data"
fi
export KORVANI_DATA_DIR="$work/data" KORVANI_DESKTOP_LISTEN="127.0.0.1:$port"
notes="$HOME/.local/share/vn.korvani.desktop"
mkdir -p "$notes" "$work/chosen"
echo "export ui" >"$notes/scenario.txt"
log="$work/first.log"
# The window logs to standard output.
KORVANI_TEST_SAVE_CHOICE="$work/chosen/backup.zip" "$shell_test" >"$log" 2>"$work/first.err" &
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
check "on the test's address" in_log "$log" "API server listening on http://127.0.0.1:$port"
check "the test page has saved the export" wait_for 60 test -e "$notes/ready.txt"
read -r status size digest <"$notes/export_answer.txt"
check "GET /api/tools/export answers ($status)" test "$status" = 200
check "its bytes are written to the save dialog's choice" grep -qx 'ok: null' "$notes/export_save.txt"
check "byte for byte ($size bytes)" test "$(stat -c %s "$work/chosen/backup.zip")" = "$size" -a \
  "$(sha256sum "$work/chosen/backup.zip" | cut -d' ' -f1)" = "$digest"
check "a backup archive" "${KORVANI_PYTHON:-python3}" -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None and z.namelist()[0] == "database.sql"' "$work/chosen/backup.zip"
check "the page goes on to the UI, which asks for the health" wait_for 30 in_log "$log" "method=GET uri=/api/health "
check "the page asks for the owner account" wait_for 30 in_log "$log" "method=GET uri=/api/auth/status "
command -v import >/dev/null && import -window root "${KORVANI_SMOKE_SHOT:-$work/shot.png}" 2>/dev/null

"$xwin" unmap "$win"
mapped_is() { [ "$("$xwin" mapped "$win")" = "$1" ]; }
check "the window is hidden" wait_for 15 mapped_is no
# The program itself hands over to the running window as a second copy of it.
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

# The program itself with the test program's address set: it takes port 44000 all the same,
# which is held here (or by someone else), so its window stays on the boot screen and one error
# line says why. It never serves on the test's address.
echo take >&"$take_fd"
check "port 44000 is held" wait_for 60 test -e "$work/taken"
log="$work/taken.log"
"$korvani" >"$log" 2>&1 &
third=$!
pids+=("$third")
check "the window comes up again" wait_for 30 "$xwin" find Korvani
check "it listens on port 44000, not on the test's address" wait_for 120 in_log "$log" "API server listening on http://0.0.0.0:44000"
if [ "$(cat "$work/taken")" = bound ]; then
  check "the start fails with an error line" wait_for 30 in_log "$log" "Embedded server error: "
  nap 2
  check "exactly one error line" test "$(count_in_log "$log" "Embedded server error: ")" = 1
  check "the window stays" kill -0 "$third"
  check "the window is still there" "$xwin" find Korvani
else
  echo "port 44000 was busy already: the failed start is not waited for"
fi
not_listening() { ! listening "$1"; }
check "nothing listens on the test's address" not_listening "$port"
check "no address but 44000 in its log" test "$(count_in_log "$log" "API server listening on")" = 1
kill "$third" 2>/dev/null

if [ $fail -ne 0 ]; then
  # The first window's standard error holds what GTK, WebKit or the session bus said when the
  # window did not come up at all.
  for f in first.log first.err second.log taken.log; do echo "--- $f"; cat "$work/$f" 2>/dev/null; done
  for f in "$notes"/*.txt; do echo "--- $f"; cat "$f"; echo; done
fi
exit $fail
