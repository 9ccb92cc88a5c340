#!/usr/bin/env bash
# Headless-browser check of the web UI start page in its states, against a stand-in server.
#
#   bash tests/web/check_page.sh [DIST_DIR] [SCREENSHOT_PNG]
#
# DIST_DIR: a built UI (e.g. build/web/dist); built into a temp folder when
# omitted. SCREENSHOT_PNG: where the desktop screenshot goes (default
# ./korvani-start-page.png). Needs /usr/bin/chromium (apt-get install -y
# chromium) and python3. Everything runs on 127.0.0.1.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
web="$(cd "$here/../../web" && pwd)"
chromium=/usr/bin/chromium
if [ ! -x "$chromium" ]; then
  echo "check_page.sh: $chromium is missing (apt-get install -y chromium)" >&2
  exit 2
fi

work="$(mktemp -d)"
server_pid=""
. "$here/browser_session.sh"
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  browser_stop
  rm -rf "$work"
}
trap cleanup EXIT
# One browser for every state, each fetched afresh with nothing of a state before kept.
browser_start "$work/chromium.log"

dist="${1:-}"
screenshot="${2:-$PWD/korvani-start-page.png}"
if [ -z "$dist" ]; then
  echo "Building the web UI into $work/dist"
  ( cd "$web"
    [ -d node_modules ] || npm ci --prefer-offline --no-audit --no-fund --loglevel=error
    KORVANI_WEB_OUT_DIR="$work/dist" npm run --silent build -- --logLevel warn )
  dist="$work/dist"
fi
dist="$(cd "$dist" && pwd)"
[ -f "$dist/index.html" ] || { echo "check_page.sh: no index.html in $dist" >&2; exit 2; }

# One stand-in server process for every scenario, each scenario on a port of its own; it ends
# by itself after five minutes.
scenarios=(no-owner no-auth has-owner health-500 health-drop)
"$python" "$here/mock_server.py" "$dist" "$work/ports" "$(IFS=,; echo "${scenarios[*]}")" 300 &
server_pid=$!
# A Python start takes seconds on a loaded machine.
until [ -s "$work/ports" ] || [ $SECONDS -ge 300 ]; do nap 0.1; done
[ -s "$work/ports" ] || { echo "check_page.sh: mock server did not start" >&2; exit 2; }
declare -A port
while read -r scenario number; do port[$scenario]=$number; done <"$work/ports"

# The virtual time budget lets the page's fetches settle before the DOM is read or the
# picture taken.
budget_ms=5000

passed=0
failed=0
check() {  # check NAME FILE [+TEXT | -TEXT]...
  local name="$1" file="$2" ok=1 pattern
  shift 2
  for pattern in "$@"; do
    case "$pattern" in
      +*) grep -qF -- "${pattern:1}" "$file" || { echo "  missing: ${pattern:1}"; ok=0; } ;;
      -*) ! grep -qF -- "${pattern:1}" "$file" || { echo "  unexpected: ${pattern:1}"; ok=0; } ;;
    esac
  done
  if [ "$ok" = 1 ]; then echo "PASS $name"; passed=$((passed + 1)); else echo "FAIL $name"; failed=$((failed + 1)); fi
}

dom() {  # dom SCENARIO -> DOM file of the page under that scenario
  : >"$work/$1.html"
  browse dom "http://127.0.0.1:${port[$1]}/" "$budget_ms" "$work/$1.html" || true
}

running='Máy chủ đang chạy — phiên bản 0.1.0'
no_owner='Chưa có tài khoản chủ doanh nghiệp'
ok_row='id="status-server" class="status-item" data-state="ok"'
error_row='id="status-server" class="status-item" data-state="error"'
retry_shown='<button id="status-retry" class="button" type="button">Thử lại</button>'

dom no-owner
check "health ok, no owner yet" "$work/no-owner.html" \
  "+<html lang=\"vi\">" "+Korvani" "+$ok_row" "+$running" "+$no_owner" "-$retry_shown"
dom no-auth
check "health ok, auth endpoint missing (404)" "$work/no-auth.html" \
  "+$running" "-<span class=\"status-text\">$no_owner"
dom has-owner
check "health ok, owner exists" "$work/has-owner.html" \
  "+$running" "-<span class=\"status-text\">$no_owner"
dom health-500
check "health answers 500" "$work/health-500.html" \
  "+$error_row" "+Máy chủ đang gặp lỗi" "+mã lỗi 500" "+$retry_shown" "-$running" \
  "-<span class=\"status-text\">$no_owner"
dom health-drop
check "health connection dropped" "$work/health-drop.html" \
  "+$error_row" "+Không kết nối được máy chủ" "+$retry_shown" "-$running"

rm -f "$screenshot"
if browse shot "http://127.0.0.1:${port[no-owner]}/" "$budget_ms" 1280 800 "$screenshot" && [ -s "$screenshot" ]; then
  echo "PASS screenshot written to $screenshot"; passed=$((passed + 1))
else
  echo "FAIL screenshot"; failed=$((failed + 1))
fi

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
