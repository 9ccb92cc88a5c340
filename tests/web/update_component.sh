#!/usr/bin/env bash
# The desktop window's update component in headless Chromium, with a stand-in bridge that
# records the calls; virtual time runs the 15 s checks at once. One browser serves every case,
# each fetched afresh with nothing of the case before kept (browser.py).
#   update_component.sh
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
chromium=/usr/bin/chromium
[ -x "$chromium" ] || { echo "update_component.sh: $chromium is missing (apt-get install -y chromium)" >&2; exit 2; }
work="$(mktemp -d)"
server_pid=""
. "$here/browser_session.sh"
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  browser_stop
  rm -rf "$work"
}
trap cleanup EXIT
browser_start "$work/chromium.log"

# A static server of the repository on a free loopback port, ending by itself after 5 minutes.
"$python" - "$repo" "$work/port" <<'PY' &
import functools, http.server, sys, threading
class Quiet(http.server.SimpleHTTPRequestHandler):
    extensions_map = {**http.server.SimpleHTTPRequestHandler.extensions_map, ".js": "text/javascript"}
    def log_message(self, *args): pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=sys.argv[1]))
open(sys.argv[2] + ".tmp", "w").write(str(server.server_address[1]))
import os; os.rename(sys.argv[2] + ".tmp", sys.argv[2])
threading.Timer(300, server.shutdown).start()
server.serve_forever()
PY
server_pid=$!
# A Python start takes seconds on a loaded machine.
until [ -s "$work/port" ] || [ $SECONDS -ge 300 ]; do nap 0.05; done
[ -s "$work/port" ] || { echo "update_component.sh: static server did not start" >&2; exit 2; }
port="$(cat "$work/port")"

failed=0
run_case() {  # run_case NAME [+TEXT | -TEXT]...
  local name="$1" out="$work/$1.html" ok=1 pattern
  shift
  : >"$out.dom"
  browse dom "http://127.0.0.1:$port/tests/web/update_component.html?case=$name" 40000 "$out.dom" || true
  # Only the page's account of what happened: the DOM also holds the page's own script.
  sed -n '/<pre id="result">/,/<\/pre>/p' "$out.dom" >"$out"
  for pattern in +done "$@"; do
    case "$pattern" in
      +*) grep -qF -- "${pattern:1}" "$out" || { echo "  missing: ${pattern:1}"; ok=0; } ;;
      -*) ! grep -qF -- "${pattern:1}" "$out" || { echo "  unexpected: ${pattern:1}"; ok=0; } ;;
    esac
  done
  if [ $ok = 1 ]; then echo "PASS $name"; else echo "FAIL $name"; cat "$out"; failed=1; fi
}

check='plugin:updater|check'
run_case no-update "+checks=4" "-plugin:updater|download" "-fetch:" "+end:hidden"
run_case slow-check "+checks=2"
run_case update "+checks=1" "+critical=true" "+progress:50%" "+downloading:downloading" "+end:ready" \
  "+fetch:https://updates.test/api/v1/updater/check?platform=linux-x86_64&amp;current=0.1.63" \
  "+calls:$check | plugin:updater|download | set_update_pending {\"pending\":true}"$'\n' "-plugin:updater|install"
run_case restart-now "+checks=1" \
  "+set_update_pending {\"pending\":true} | plugin:updater|install | plugin:process|restart"$'\n'
run_case install-fails "+after-failure:failed" "+text:Cài đặt bản cập nhật thất bại: Chữ ký của gói cập nhật không hợp lệ" \
  "+plugin:updater|install | plugin:updater|install | plugin:process|restart"$'\n'
run_case later "+critical=false" "+start:ready" "+after-later:hidden" "+overlay:true" \
  "+set_update_pending {\"pending\":true} | plugin:updater|install | plugin:process|restart"$'\n'
run_case exit-no-download "+overlay:true" "+$check | $check | plugin:process|restart | $check" "-plugin:updater|install" \
  "-plugin:process|exit"
run_case exit-restart-fails "+plugin:process|restart | plugin:process|exit {\"code\":0}"
exit $failed
