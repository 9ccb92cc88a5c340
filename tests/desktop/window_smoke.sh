#!/usr/bin/env bash
# The desktop window with its server, in a real window: Xvfb and a session bus of its own, a
# temporary data folder. The shell's test program serves on a free port in place of 44000 (the
# program itself has no such switch): its test page saves a backup archive through the save
# dialog and then goes on to the UI's own page. Before that the page builds its menus (a menu bar,
# a context menu) and a tray icon, first with no tray on the session bus, then with a tray's
# stand-in. The program itself then starts with the test program's switch set and still takes
# port 44000. Before all of them, starts that fail end with their message and no window. The
# program's first start is watched from the moment its window maps: no shot of it is ever one
# flat colour.
#   window_smoke.sh KORVANI SHELL_TEST XWIN SNI_HOST [window|port|paint]
# (runs itself again on an X server of its own and under dbus-run-session). PART runs one part
# alone, on a display and a session bus of its own, so that CTest runs them side by side:
# `window` the failed starts and the test program's window with the second start that hands
# over to it, `port` the program itself on a held port 44000, `paint` the shots of a first
# start. Without it all run, one after the other.
set -uo pipefail
korvani="$1"
shell_test="$2"
xwin="$3"
sni_host="$4"
part="${5:-both}"
wants() { [ "$part" = both ] || [ "$part" = "$1" ]; }
case "$part" in both | window | port | paint) ;; *) echo "unknown part: $part" >&2; exit 2 ;; esac
# The parts that take port 44000 run in a network namespace of their own where they can (as
# root), so that a second suite on the same machine, or a program serving there, is never in
# their way.
if { [ "$part" = port ] || [ "$part" = paint ]; } && [ -z "${KORVANI_SMOKE_NETNS:-}" ] && [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null &&
   command -v ip >/dev/null && unshare --net true 2>/dev/null; then
  export KORVANI_SMOKE_NETNS=1
  exec unshare --net bash -c 'ip link set lo up && exec bash "$@"' _ "$0" "$@"
fi
if [ -z "${KORVANI_SMOKE_INNER:-}" ]; then
  command -v Xvfb >/dev/null || { echo "Xvfb missing (scripts/setup.sh installs xvfb)" >&2; exit 2; }
  export KORVANI_SMOKE_INNER=1
  . "$(dirname "$0")/../support/own_display.sh"
  on_own_display dbus-run-session -- bash "$0" "$@"
  exit $?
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
    # The server is handed its folder as a descriptor (-D /proc/self/fd/N), so its arguments do
    # not name it: it is told by the folder it works in.
    [ "$(readlink "/proc/$pg/cwd" 2>/dev/null)" = "$(cd "$d" && pwd -P)" ] && kill -INT "$pg" 2>/dev/null && pgs+=("$pg")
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
# The first window's standard error holds what GTK, WebKit or the session bus said when the
# window did not come up at all.
show_logs() {
  for f in first.log first.err second.log taken.log host.txt paint.log frames.txt; do echo "--- $f"; cat "$work/$f" 2>/dev/null; done
  for f in "$notes"/*.txt; do echo "--- $f"; cat "$f"; echo; done
}
in_log() { grep -q -- "$2" "$1"; }
has_line() { grep -qxF -- "$2" "$1" 2>/dev/null; }
count_in_log() { grep -c -- "$2" "$1"; }

export HOME="$work/home" NO_COLOR=1 WEBKIT_DISABLE_COMPOSITING_MODE=1
mkdir -p "$HOME"
claim_free_port port
if wants port; then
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
fi
# Under CTest the data folder made once per run is copied (tests/support/make_cluster.sh): the
# window then starts on an existing cluster, without initdb and the first migration run.
if [ -n "${KORVANI_TEST_CLUSTER:-}" ] && [ -f "$KORVANI_TEST_CLUSTER/pgdata/PG_VERSION" ]; then
  cp -a "$KORVANI_TEST_CLUSTER" "$work/data"
fi
export KORVANI_DATA_DIR="$work/data" KORVANI_DESKTOP_LISTEN="127.0.0.1:$port"
notes="$HOME/.local/share/vn.korvani.desktop"
mkdir -p "$notes" "$work/chosen"

if wants window; then
# Starts that fail: the configuration's build (the test program's stand-in makes it fail), the
# window system (no display) and the file-system service (its folder cannot be made). Each ends
# at once with its message and its status, before any window: the test page never runs.
echo hand-off >"$notes/scenario.txt"
fails() {  # fails NAME STATUS ENV... : runs the test program, keeps its status and its output
  local name="$1"; shift 2
  # A start that hangs instead is the fault; one that ends can take long to on loaded cores.
  timeout 300 env "$@" "$shell_test" >"$work/$name.out" 2>"$work/$name.err"
  echo $? >"$work/$name.status"
}
fails config 101 KORVANI_TEST_FAIL_CONFIG="cấu hình hỏng"
check "a failing configuration build exits 101 ($(cat "$work/config.status"))" test "$(cat "$work/config.status")" = 101
check "with its message on standard error" has_line "$work/config.err" "cannot build the shell configuration: cấu hình hỏng"
fails display 1 -u DISPLAY
check "without a display the start ends (status $(cat "$work/display.status"))" test "$(cat "$work/display.status")" = 1
check "with the fatal text" has_line "$work/display.err" "error while running Korvani desktop application: cannot open the display (DISPLAY is not set)"
fails folder 1 XDG_DATA_HOME=/dev/null/data
check "a file-system service that cannot start ends the start (status $(cat "$work/folder.status"))" test "$(cat "$work/folder.status")" = 1
check "with the fatal text and the cause" has_line "$work/folder.err" \
  "error while running Korvani desktop application: the file-system service cannot make its folder /dev/null/data/vn.korvani.desktop: Not a directory"
check "no window: the test page never ran" test ! -e "$notes/ready.txt"
check "and nothing was logged" test ! -s "$work/config.out" -a ! -s "$work/display.out" -a ! -s "$work/folder.out"
# The last of them held the single-instance name for a moment; the bus frees it after its end.
name_free() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:vn.korvani.desktop 2>/dev/null | grep -q 'boolean false'
}
check "the single-instance name is free again" wait_for 120 name_free

echo "menus export ui" >"$notes/scenario.txt"
log="$work/first.log"
# The window logs to standard output. The test program stands the user's click on a check item
# of the menu bar and on an item of the context menu in.
# A close wrongly held as if an update waited ends only at the watchdog, whose delay the test
# program takes from the environment: four minutes here, two of them for a close that ends at
# once (the program's own 30 s is checked in desktop_core_test).
KORVANI_TEST_WATCHDOG_MS=240000 KORVANI_TEST_SAVE_CHOICE="$work/chosen/backup.zip" KORVANI_TEST_MENU_PICK=file.wrap,ctx.copy \
  "$shell_test" >"$log" 2>"$work/first.err" &
first=$!
pids+=("$first")

# A window's first start (GTK, the web view's processes) takes seconds, more on two loaded cores;
# a start that makes no window at all is told by the logs printed at the end.
check "the window comes up" wait_for 300 "$xwin" find Korvani
# Nothing after this can pass without the window: what the start said is shown at once.
if ! "$xwin" find Korvani >/dev/null 2>&1; then show_logs; exit 1; fi
win=$("$xwin" find Korvani)
# From the moment it maps the window shows something: the boot screen's look while its page
# loads (seconds on a first start of a loaded machine), then the page.
check "it maps" wait_for 120 test "$("$xwin" mapped "$win")" = yes
nap 0.5
colours=$("$xwin" colours "$win")
check "half a second after it maps it is not blank ($colours colours)" test "$colours" -ge 3
check "it opens at 1280x800" test "$("$xwin" size "$win")" = 1280x800
"$xwin" resize "$win" 800 500
# Without a window manager the X server takes the 800x500 first and the window then sets itself
# back to its least size: wait for where it settles, not for the first change.
settled() {
  local s
  s=$("$xwin" size "$win")
  [ "$s" != 1280x800 ] && [ "${s%x*}" -ge 1024 ] && [ "${s#*x}" -ge 600 ]
}
wait_for 60 settled
size=$("$xwin" size "$win"); w=${size%x*}; h=${size#*x}
check "a resize to 800x500 stops at 1024x600 ($size)" test "$w" -ge 1024 -a "$h" -ge 600
check "the page has set its menu bar" wait_for 300 test -e "$notes/menu_key_wait.txt"
"$xwin" ctrl-key "$win" o
# The page asks for a tray icon while no tray runs, then waits for one: a tray's stand-in that
# chooses "Dán" in the icon's menu and clicks the icon.
check "the page has tried the tray without one" wait_for 300 test -e "$notes/tray_wait.txt"
"$sni_host" "$work/host.txt" "Dán" &
pids+=("$!")
check "a tray runs" wait_for 120 has_line "$work/host.txt" watching
echo yes >"$notes/host_up.txt"
check "the server starts" wait_for 300 in_log "$log" "boot 100%"
check "on the test's address" in_log "$log" "API server listening on http://127.0.0.1:$port"
check "the test page has saved the export" wait_for 300 test -e "$notes/ready.txt"
status=none size=0 digest=none
[ -f "$notes/export_answer.txt" ] && read -r status size digest <"$notes/export_answer.txt"
check "GET /api/tools/export answers ($status)" test "$status" = 200
check "its bytes are written to the save dialog's choice" grep -qx 'ok: null' "$notes/export_save.txt"
check "byte for byte ($size bytes)" test "$(stat -c %s "$work/chosen/backup.zip")" = "$size" -a \
  "$(sha256sum "$work/chosen/backup.zip" | cut -d' ' -f1)" = "$digest"
check "a backup archive" "${KORVANI_PYTHON:-python3}" -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None and z.namelist()[0] == "database.sql"' "$work/chosen/backup.zip"
check "menus: duplicate ids are refused" grep -qx 'refused: Mã mục bị trùng trong menu: a' "$notes/menu_duplicate.txt"
check "an accelerator GTK cannot read is refused" grep -qx 'refused: Mục a: phím tắt không hợp lệ: Bogus+Q' "$notes/menu_bad_key.txt"
check "an item without text is refused" grep -q '^refused: Mục b: cần tên' "$notes/menu_no_text.txt"
check "a plain item cannot be checked" grep -q '^refused: Mục file.open không phải mục đánh dấu' "$notes/menu_check_plain.txt"
check "the menu bar is set" grep -qx 'ok: null' "$notes/menu_bar.txt"
positions() { "${KORVANI_PYTHON:-python3}" -c 'import json, sys; b, u, a = json.load(open(sys.argv[1])); sys.exit(not (b["y"] == 0 and u["y"] > 0 and a["y"] == 0))' "$notes/menu_positions.txt"; }
check "it stands above the page, which moves back up once it is closed ($(cat "$notes/menu_positions.txt"))" positions
check "the picked check item is checked, the changes are there" "${KORVANI_PYTHON:-python3}" -c '
import json, sys
file, help = json.load(open(sys.argv[1]))
wrap = [i for i in file["items"] if i.get("id") == "file.wrap"][0]
assert wrap["checked"] is True, wrap
assert file["items"][0]["accelerator"] == "<Primary>o" and file["items"][1] == {"separator": True}
assert file["items"][3]["items"][0] == {"enabled": False, "id": "recent.none", "text": "Chưa có"}
assert [(i["id"], i["text"]) for i in help["items"]] == [("help.about", "Về Korvani"), ("help.keys", "Phím tắt")], help
' "$notes/menu_items.txt"
check "the context menu pops up" grep -qx 'ok: null' "$notes/menu_popup.txt"
check "the bar's pick comes to the page" has_line "$notes/menu_events.txt" '{"checked":true,"id":"file.wrap","menu":1}'
check "the bar's accelerator chooses its item" has_line "$notes/menu_events.txt" '{"id":"file.open","menu":1}'
check "and the context menu's" has_line "$notes/menu_events.txt" '{"id":"ctx.copy","menu":2}'
check "no tray: a clear error" grep -qx 'refused: Không tạo được biểu tượng khay: phiên làm việc này không có khay hệ thống (không có dịch vụ org.kde.StatusNotifierWatcher trên D-Bus)' "$notes/tray_none.txt"
check "with a tray the icon is made" grep -qx 'ok: "number"' "$notes/tray_new.txt"
check "only one" grep -q '^refused: Ứng dụng đã có một biểu tượng khay' "$notes/tray_second.txt"
check "the tray sees its title, tooltip and icon" test "$(grep -E '^(Title|Status|IconAccessibleDesc)=' "$work/host.txt" | head -3)" = \
  "$(printf "Title='Korvani'\nStatus='Active'\nIconAccessibleDesc='Korvani đang chạy'")"
check "the icon is a PNG the page gave" grep -q "^IconName='.*/tray-3-1.png'$" "$work/host.txt"
check "and the menu: the click's item, then the page's" test "$(grep '^item ' "$work/host.txt" | head -4 | tr '\n' '|')" = "item Korvani|item |item Sao chép|item Dán|"
check "the tray's choice comes to the page" has_line "$notes/menu_events.txt" '{"id":"ctx.paste","menu":2,"tray":3}'
check "and its click" has_line "$notes/menu_events.txt" '{"tray":3,"type":"click"}'
for rid in 1 2 3; do check "handle $rid is closed" grep -qx 'ok: null' "$notes/close_$rid.txt"; done
check "a closed menu is gone" grep -qx 'refused: Không có menu với mã (rid) này' "$notes/menu_closed.txt"
check "a closed tray is gone" grep -qx 'refused: Không có biểu tượng khay với mã (rid) này' "$notes/tray_closed.txt"
check "the page goes on to the UI, which asks for the health" wait_for 120 in_log "$log" "method=GET uri=/api/health "
check "the page asks for the owner account" wait_for 120 in_log "$log" "method=GET uri=/api/auth/status "
command -v import >/dev/null && import -window root "${KORVANI_SMOKE_SHOT:-$work/shot.png}" 2>/dev/null

"$xwin" unmap "$win"
mapped_is() { [ "$("$xwin" mapped "$win")" = "$1" ]; }
check "the window is hidden" wait_for 60 mapped_is no
# The program itself hands over to the running window as a second copy of it.
"$korvani" >"$work/second.log" 2>&1 &
second=$!
pids+=("$second")
# The second copy hands the start over through the session bus and ends; the first logs that it
# brought its window forward once it has it. A second that waited on for an answer the first
# never gave would wait out the bus's 25 s call time-out: its end is judged from the first's line
# (0 s when it ended first), not from its own start, which takes seconds more on two loaded cores
# (once over 12 s).
forwarded() { in_log "$log" "Second instance: main window brought forward"; }
check "the first copy brings its window forward" wait_for 300 forwarded
seen=$SECONDS
check "the second start ends" wait_for 300 gone_pid "$second"
took=$((SECONDS - seen))
if gone_pid "$second"; then wait "$second"; status=$?; else kill "$second"; status=hung; fi
check "a second start exits 0 (status $status)" test "$status" = 0
check "it has ended by the first's line, or well within half the bus's call time-out after it ($took s)" test "$took" -le 12
check "the second start starts no server" test "$(count_in_log "$work/second.log" "boot ")" = 0
check "the first window is shown again" wait_for 60 mapped_is yes
check "one server start in the first program" test "$(count_in_log "$log" "boot 3%")" = 1

"$xwin" close "$win"
# A close held as if an update waited would end only at the watchdog's four minutes.
check "a close without an update waiting ends the program" wait_for 120 gone_pid "$first"
fi

if wants port; then

# The program itself with the test program's address set: it takes port 44000 all the same,
# which is held here (or by someone else), so its window stays on the boot screen and one error
# line says why. It never serves on the test's address.
echo take >&"$take_fd"
check "port 44000 is held" wait_for 120 test -e "$work/taken"
log="$work/taken.log"
"$korvani" >"$log" 2>&1 &
third=$!
pids+=("$third")
check "the window comes up again" wait_for 300 "$xwin" find Korvani
check "it listens on port 44000, not on the test's address" wait_for 300 in_log "$log" "API server listening on http://0.0.0.0:44000"
if [ "$(cat "$work/taken")" = bound ]; then
  check "the start fails with an error line" wait_for 120 in_log "$log" "Embedded server error: "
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
fi

if wants paint; then

# A first start of the program (a home of its own: no cache of the web view's yet), watched from
# the moment its window maps: a shot every 100 ms for 4 s from its first drawing. The window
# shows the boot screen's look until the page has drawn its own, so no shot is one flat colour:
# a web view whose page has loaded may not have drawn it for seconds of a loaded machine's first
# start, and shows its plain background meanwhile. The cover goes once the page has said it has
# drawn (its frame seen in the window, or not seen within the cover's wait for it on a machine
# loaded past that), not at the cover's own time limit.
mkdir -p "$work/home-paint" "$work/frames"
if [ -n "${KORVANI_TEST_CLUSTER:-}" ] && [ -f "$KORVANI_TEST_CLUSTER/pgdata/PG_VERSION" ]; then
  cp -a "$KORVANI_TEST_CLUSTER" "$work/data-paint"
fi
# The shots watch for a new window: an earlier part's window has gone first.
no_window() { ! "$xwin" find Korvani >/dev/null 2>&1; }
check "no window before the start" wait_for 120 no_window
# A window that never maps or never draws is told by the shots' own bound.
timeout 600 "$xwin" frames Korvani 40 "$work/frames" >"$work/frames.txt" 2>&1 &
shots=$!
pids+=("$shots")
check "the shots wait for the window" wait_for 120 has_line "$work/frames.txt" watching
log="$work/paint.log"
# As a user's desktop runs it: the web view composites its page (the other parts turn that off).
HOME="$work/home-paint" KORVANI_DATA_DIR="$work/data-paint" env -u WEBKIT_DISABLE_COMPOSITING_MODE \
  "$korvani" >"$log" 2>&1 &
painter=$!
pids+=("$painter")
wait "$shots"
status=$?
flat=$(grep -c ' spread [0-9]* flat$' "$work/frames.txt")
check "40 shots from its first drawing, none one flat colour ($flat flat, status $status)" test "$status" = 0
if [ "$status" != 0 ]; then
  # The first drawn shot and the first flat ones, as PNG files beside the window test's shot.
  shot_base="${KORVANI_SMOKE_SHOT:-$work/shot.png}"
  for f in "$work"/frames/*.ppm; do
    [ -e "$f" ] || continue
    "${KORVANI_PYTHON:-python3}" -c '
import struct, sys, zlib
raw = open(sys.argv[1], "rb").read()
magic, size, depth, pixels = raw.split(b"\n", 3)
w, h = map(int, size.split())
rows = b"".join(b"\0" + pixels[y * w * 3:(y + 1) * w * 3] for y in range(h))
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
open(sys.argv[2], "wb").write(png + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
' "$f" "${shot_base%.png}-$(basename "$f" .ppm).png" && echo "shot kept: ${shot_base%.png}-$(basename "$f" .ppm).png"
  done
fi
lifted() { in_log "$log" "Boot cover lifted: " && lifted_why=$(grep -o "Boot cover lifted: .*" "$log" | head -1); }
lifted_why=none
check "the cover goes" wait_for 300 lifted
check "once the page said it had drawn ($lifted_why)" \
  grep -qE "Boot cover lifted: the page (has drawn|said it had drawn)" "$log"
if paint_win=$("$xwin" find Korvani 2>/dev/null); then "$xwin" close "$paint_win"; fi
check "the program ends at its window's close" wait_for 120 gone_pid "$painter"
fi

if [ $fail -ne 0 ]; then show_logs; fi
exit $fail
