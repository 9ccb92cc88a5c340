#!/usr/bin/env bash
# The shell's test build with a page that drives the channel: a close with an update waiting
# is held once and hands over to the page; the watchdog ends the window later.
#   channel_smoke.sh SHELL XWIN [closes|updates]
# PART runs one half alone, on a display and a session bus of its own, so that CTest runs the
# two side by side: `closes` the held closes, the page's services and the watchdog, `updates` a
# refused and an installed update. Without it both run, one after the other.
# A close that is wrongly held ends only at the program's watchdog. The test program takes the
# watchdog's delay from the environment: four minutes here (the program's own 30 s is checked in
# desktop_core_test), so that a close that ends at once has two of them to end even on two cores
# that two full test runs share. Every other wait is for something that must come and ends as
# soon as it does: each allows several times what such cores were seen to need (a first page
# took over a minute there).
set -uo pipefail
shell_bin="$1"
xwin="$2"
part="${3:-both}"
wants() { [ "$part" = both ] || [ "$part" = "$1" ]; }
case "$part" in both | closes | updates) ;; *) echo "unknown part: $part" >&2; exit 2 ;; esac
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
check() { local what="$1"; shift; if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; fail=1; fi; }
# The polls wait on a pipe that never delivers (a read with a time-out is bash's own) instead of
# starting a sleep program each round: forks cost seconds on a loaded machine.
exec {nap_fd}<> <(:)
nap() { read -r -t "$1" -u "$nap_fd"; }
wait_for() { local until=$((SECONDS + $1)); shift; while [ $SECONDS -lt $until ]; do "$@" && return 0; nap 0.1; done; return 1; }
# Whether FILE holds LINE as a whole line (grep -qx without a process).
has_line() { local line; [ -r "$1" ] || return 1; while IFS= read -r line || [ -n "$line" ]; do [ "$line" = "$2" ] && return 0; done <"$1"; return 1; }
# Only a process that is still our child is stopped: an ended one's pid may be another's now.
# A copy restarted by an update is no child of ours: it runs from a file in our folder.
cleanup() {
  for p in "${pids[@]}"; do
    [ "$(ps -o ppid= -p "$p" 2>/dev/null | tr -d ' ')" = "$$" ] && kill "$p" 2>/dev/null
  done
  for p in $(restarted_pids); do kill "$p" 2>/dev/null; done
  [ -n "${endpoint_pid:-}" ] && kill "$endpoint_pid" 2>/dev/null
  rm -rf "$work"
}
# One find for all processes: a readlink apiece costs a fork each, seconds on a loaded machine.
restarted_pids() {
  local exe
  for exe in $(find /proc -mindepth 2 -maxdepth 2 -name exe -lname "$work/app/*" 2>/dev/null); do
    exe="${exe#/proc/}"; echo "${exe%/exe}"
  done
}
trap cleanup EXIT
held_watchdog_ms=240000
at_once=120
export KORVANI_TEST_WATCHDOG_MS=$held_watchdog_ms
export HOME="$work/home" NO_COLOR=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 KORVANI_DATA_DIR="$work/data"
notes="$HOME/.local/share/vn.korvani.desktop"
mkdir -p "$HOME"

# After a copy ends by itself the bus frees its single-instance name a moment later; a copy
# started before that would hand over to the one that has gone.
name_free() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:vn.korvani.desktop 2>/dev/null | grep -q 'boolean false'
}
start_shell() {  # start_shell [SCENARIO [PROGRAM]]
  wait_for 120 name_free
  rm -rf "$notes"
  mkdir -p "$notes"
  [ -d "$work/seed" ] && cp -r "$work/seed/." "$notes/"
  [ -n "${1:-}" ] && echo "$1" >"$notes/scenario.txt"
  "${2:-$shell_bin}" >>"$work/shell.log" 2>&1 &
  shell_pid=$!
  pids+=("$shell_pid")
  check "the test page is ready" wait_for 300 test -f "$notes/ready.txt"
  win=$("$xwin" find Korvani)
}
alive() { kill -0 "$shell_pid" 2>/dev/null; }
gone() { ! alive; }

# An update from a local endpoint with a key made here: the package is the test program with
# a mark appended, so the installed file is told from the one it replaced.
# Without its debug information and symbols: a build with them is some 300 MB, whose download
# and checks alone can outlast the waits below on a loaded machine; the test build's 34 MB are
# still 19 MB of them, each read of the download an event to the page.
app_bin="$work/korvani-shell-test.orig"
prepare_update() {
  objcopy --strip-all "$shell_bin" "$app_bin" 2>/dev/null || cp "$shell_bin" "$app_bin"
  cp "$app_bin" "$work/app/korvani-shell-test"
  cp "$app_bin" "$work/endpoint/pkg"
  echo "installed update" >>"$work/endpoint/pkg"
  openssl genpkey -algorithm ed25519 -out "$work/key.pem" 2>/dev/null
  openssl pkeyutl -sign -inkey "$work/key.pem" -rawin -in "$work/endpoint/pkg" -out "$work/pkg.sig"
  openssl pkeyutl -sign -inkey "$work/key.pem" -rawin -in "$app_bin" -out "$work/other.sig"
}
# The update's endpoint starts now, while the first copies run.
mkdir -p "$work/app" "$work/endpoint/good/api/v1/updater" "$work/endpoint/bad/api/v1/updater"
if wants updates; then
"${KORVANI_PYTHON:-python3}" - "$work/endpoint" "$work/endpoint.port" <<'PY' &
import functools, http.server, os, sys
class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args): pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=sys.argv[1]))
open(sys.argv[2] + ".tmp", "w").write(str(server.server_address[1]))
os.rename(sys.argv[2] + ".tmp", sys.argv[2])
server.serve_forever()
PY
endpoint_pid=$!
fi

if wants closes; then
start_shell
check "a path with .. is refused" grep -q '^refused' "$notes/dotdot.txt"
check "nothing written outside the folder" test ! -e "$notes/../escape.txt"
check "pending as a string is refused" grep -q "^refused: invalid args .pending." "$notes/string_pending.txt"
check "the page reads the version" grep -qx 0.1.63 "$notes/version.txt"
"$xwin" close "$win"
check "the first close gives the page one event" wait_for 120 has_line "$notes/events.txt" 1
nap 1
check "the window stays" alive
check "still exactly one event" grep -qx 1 "$notes/events.txt"
"$xwin" close "$win"
check "a second close during the hand-off closes at once" wait_for $at_once gone

# A save dialog's choice (the test build takes it from KORVANI_TEST_SAVE_CHOICE in place of the
# user) is writable once; the folder listings and line reads stay in the data folder; the page
# prints through WebKit to GTK's file printer. The page then calls every service that takes a
# path with paths outside the data folder, reads and writes bytes, picks a folder (the open
# dialog's choice is KORVANI_TEST_OPEN_CHOICE), reads the application's names, its window's
# state and sends itself an event. The same copy then sets an update waiting: its
# close is held again, and the test build takes the watchdog's delay from the environment (the
# program's own is 30 s, checked in desktop_core_test): the same hold, seen through to its end in
# a third of the time.
export KORVANI_TEST_SAVE_CHOICE="$work/chosen/export.csv" KORVANI_TEST_PRINT_TO="$work/printed.pdf" LANG=C
export KORVANI_TEST_OPEN_CHOICE="$work/chosen"
mkdir -p "$work/chosen" "$work/seed"
printf '\x00\x01\x02\xff' >"$work/raw.bin"
cp "$work/raw.bin" "$work/seed/raw.bin"
watchdog_s=10
export KORVANI_TEST_WATCHDOG_MS=$((watchdog_s * 1000))
start_shell "files services hand-off"
export KORVANI_TEST_WATCHDOG_MS=$held_watchdog_ms
unset KORVANI_TEST_OPEN_CHOICE
rm -rf "$work/seed"
check "the dialog's choice reaches the page" grep -qxF "$KORVANI_TEST_SAVE_CHOICE" "$notes/chosen.txt"
check "the write lands at the chosen path" grep -qx 'ok: null' "$notes/first_save.txt"
check "with the page's contents" test "$(cat "$KORVANI_TEST_SAVE_CHOICE")" = "$(printf 'ngày,tiền\n1,2')"
check "a second write there is refused" grep -q '^refused' "$notes/second_save.txt"
check "and changed nothing" grep -qx '1,2' "$KORVANI_TEST_SAVE_CHOICE"
check "a path never chosen is refused" grep -q '^refused' "$notes/unchosen_save.txt"
check "nothing written there" test ! -e "$KORVANI_TEST_SAVE_CHOICE.other"
check "a folder is listed" grep -qxF 'ok: [{"isDirectory":false,"isFile":true,"isSymlink":false,"name":"a.txt"},{"isDirectory":true,"isFile":false,"isSymlink":false,"name":"sub"}]' "$notes/list.txt"
check "the data folder itself is listed" grep -qF '"name":"lists"' "$notes/list_top.txt"
check "a listing with .. is refused" grep -q '^refused' "$notes/list_up.txt"
check "a file is read line by line" grep -qxF 'ok: ["dòng 1","dòng \"2\"","","cuối"]' "$notes/lines.txt"
check "a line read with .. is refused" grep -q '^refused' "$notes/lines_up.txt"
check "print_page is answered" grep -qx 'ok: null' "$notes/print.txt"
check "every service refuses every path outside the folder" test "$(grep -c ' refused$' "$notes/outside.txt")" = 34
grep -v ' refused$' "$notes/outside.txt" | sed 's/^/  not refused: /'
check "the path service gives the folder and joins inside it" test "$(cat "$notes/paths.txt")" = "$(printf '%s\n%s\n%s\n%s' "$notes" "$notes/lists/a.txt" lists/a.txt "$notes/lists/sub")"
check "an absolute path inside the folder is read" grep -qxF 'ok: "dòng 1\r\ndòng \"2\"\n\ncuối"' "$notes/inside_read.txt"
check "a raw read gives the file's bytes" grep -qx 'true 0,1,2,255' "$notes/raw_read.txt"
for form in u8 buffer array base64; do
  check "bytes written from $form" cmp -s "$work/raw.bin" "$notes/bytes/$form.bin"
done
check "bad Base64 is refused" grep -q '^refused' "$notes/bad_base64.txt"
check "a byte above 255 is refused" grep -q '^refused' "$notes/bad_byte.txt"
check "nothing written for them" test ! -e "$notes/bytes/bad.bin"
check "the open dialog picks a folder" grep -qxF "ok: \"$work/chosen\"" "$notes/folder.txt"
check "or several, as a list" grep -qxF "ok: [\"$work/chosen\"]" "$notes/folders.txt"
check "the application's name, version and identifier" grep -qx 'Korvani 0.1.63 vn.korvani.desktop' "$notes/app.txt"
check "an emitted event is answered" grep -qx 'ok: null' "$notes/emit.txt"
check "and comes back to the page's listener" grep -qxF '{"n":1,"text":"xin chào \"bạn\""}' "$notes/heard.txt"
check "an event name with other characters is refused" grep -q '^refused' "$notes/bad_event.txt"
red=255,0,0,255
check "an image is read from PNG bytes" test "$(cat "$notes/image.txt")" = "$(printf '{"height":2,"width":3}\n%s\n{"height":3,"width":2}' "$red,$red,$red,$red,$red,$red")"
check "bytes that are no image are refused" grep -q '^refused' "$notes/image_bad.txt"
check "a closed image is gone" grep -qx 'ok: null' "$notes/image_close.txt"
check "and its handle is refused" grep -q '^refused' "$notes/image_closed.txt"
[ -e "$notes/page_error.txt" ] && echo "the page stopped: $(cat "$notes/page_error.txt")"
check "the window's state" grep -qxF '{"title":"Korvani","inner_size":{"height":800,"width":1280},"scale_factor":1,"is_visible":true,"is_minimized":false,"is_maximized":false,"webview_size":{"height":800,"width":1280},"webview_position":{"x":0,"y":0}}' "$notes/window.txt"
pdf_begun() { local head; [ -r "$work/printed.pdf" ] && read -r -N 5 head <"$work/printed.pdf" && [ "$head" = %PDF- ]; }
check "the page is printed to a PDF" wait_for 300 pdf_begun
held_at=$SECONDS
"$xwin" close "$win"
check "held again in a new process" wait_for 120 has_line "$notes/events.txt" 1
# The update's package is made while the watchdog runs.
if wants updates; then
  prepare_update &
  prepare_pid=$!
fi
nap $((watchdog_s * 2 / 3))
check "still open $((watchdog_s * 2 / 3)) s later" alive
check "the watchdog ends it about $watchdog_s s after the close" wait_for 120 gone
check "not before $((watchdog_s - 2)) s" test $((SECONDS - held_at)) -ge $((watchdog_s - 2))
unset KORVANI_TEST_SAVE_CHOICE KORVANI_TEST_PRINT_TO
fi

if wants updates; then
if [ -z "${prepare_pid:-}" ]; then
  prepare_update &
  prepare_pid=$!
fi
wait "$prepare_pid"
export KORVANI_TEST_UPDATE_KEY="$(openssl pkey -in "$work/key.pem" -pubout -outform DER | tail -c 32 | base64 -w0)"
wait_for 120 test -s "$work/endpoint.port"
base="http://127.0.0.1:$(cat "$work/endpoint.port")"
manifest() { printf '{"version":"0.1.64","url":"%s/pkg","signature":"%s","notes":"test"}' "$base" "$(base64 -w0 "$1")"; }
manifest "$work/pkg.sig" >"$work/endpoint/good/api/v1/updater/manifest"
manifest "$work/other.sig" >"$work/endpoint/bad/api/v1/updater/manifest"

export KORVANI_TEST_UPDATE_ENDPOINT="$base/bad/api/v1/updater/manifest?platform={{target}}-{{arch}}&current={{current_version}}"
start_shell update "$work/app/korvani-shell-test"
check "a newer version is offered" grep -q '^ok: {.*"version":"0.1.64"' "$notes/offer.txt"
check "a package with a bad signature is refused" grep -qx 'refused: Chữ ký của gói cập nhật không hợp lệ' "$notes/download.txt"
"$xwin" close "$win"
check "the close hands over" wait_for 120 test -e "$notes/install_failed.txt"
check "with nothing to install the page ends the program" wait_for $at_once gone
check "the program is unchanged" cmp -s "$app_bin" "$work/app/korvani-shell-test"

export KORVANI_TEST_UPDATE_ENDPOINT="$base/good/api/v1/updater/manifest?platform={{target}}-{{arch}}&current={{current_version}}"
start_shell update "$work/app/korvani-shell-test"
check "the package is downloaded" grep -qx 'ok: null' "$notes/download.txt"
check "with progress events" grep -qE "^[1-9][0-9]* \{\"downloaded\":$(stat -c %s "$work/endpoint/pkg"),\"total\":$(stat -c %s "$work/endpoint/pkg")\}" "$notes/progress.txt"
"$xwin" close "$win"
check "the close installs the update" wait_for 300 has_line "$notes/installed.txt" 0.1.64
check "this copy ends" wait_for $at_once gone
check "the program file is the package" cmp -s "$work/endpoint/pkg" "$work/app/korvani-shell-test"
check "the previous program is kept" cmp -s "$app_bin" "$work/app/korvani-shell-test.prev"
check "the installed program is started" wait_for 300 test -e "$notes/second_run.txt"
new_pid=$(restarted_pids | head -1)
check "running from the installed file" test "$(stat -L -c %i "/proc/$new_pid/exe" 2>/dev/null)" = "$(stat -c %i "$work/app/korvani-shell-test")"
win=$("$xwin" find Korvani)
"$xwin" close "$win"
no_restarted() { [ -z "$(restarted_pids)" ]; }
check "the restarted copy, with no update waiting, closes" wait_for $at_once no_restarted
fi

[ $fail -ne 0 ] && cat "$work/shell.log"
exit $fail
