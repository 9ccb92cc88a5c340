#!/usr/bin/env bash
# Headless-browser check of the web UI start page (not part of CTest).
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
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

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

start_server() {
  rm -f "$work/port"
  python3 "$here/mock_server.py" "$dist" "$work/port" "$1" 60 &
  server_pid=$!
  for _ in $(seq 1 100); do
    [ -s "$work/port" ] && break
    sleep 0.05
  done
  [ -s "$work/port" ] || { echo "check_page.sh: mock server did not start" >&2; exit 2; }
  port="$(cat "$work/port")"
}

stop_server() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}

# Each run gets a fresh profile; the virtual time budget lets the page's
# fetches settle before the DOM is dumped or the picture taken.
run_chromium() {
  local profile
  profile="$(mktemp -d "$work/profile.XXXXXX")"
  timeout 60 "$chromium" --headless --no-sandbox --disable-gpu \
    --disable-background-networking --disable-component-update --disable-sync \
    --no-first-run --user-data-dir="$profile" \
    --hide-scrollbars --virtual-time-budget=5000 "$@" 2>>"$work/chromium.log"
}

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
  start_server "$1"
  run_chromium --dump-dom "http://127.0.0.1:$port/" >"$work/$1.html" || true
  stop_server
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

start_server no-owner
if run_chromium --window-size=1280,800 --screenshot="$screenshot" "http://127.0.0.1:$port/" >/dev/null \
   && [ -s "$screenshot" ]; then
  echo "PASS screenshot written to $screenshot"; passed=$((passed + 1))
else
  echo "FAIL screenshot"; failed=$((failed + 1))
fi
stop_server

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
