#!/usr/bin/env bash
# The desktop window's boot screen in headless Chromium on real time, with a stand-in for the
# window's bridge (boot_screen_bridge.js): against a server that accepts /api/health and never
# answers, the screen gives up at the time waited by its clock and offers retry and the database
# reset; and while the UI's scripts have not loaded, the window already shows the boot screen
# (a browser elsewhere does not).
#   boot_screen.sh DIST_DIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
chromium=/usr/bin/chromium
[ -x "$chromium" ] || { echo "boot_screen.sh: $chromium is missing (apt-get install -y chromium)" >&2; exit 2; }
dist="$(cd "$1" && pwd)"
[ -f "$dist/index.html" ] || { echo "boot_screen.sh: no index.html in $dist" >&2; exit 2; }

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

"$python" "$here/mock_server.py" "$dist" "$work/ports" health-hold,script-held 300 &
server_pid=$!
# A Python start takes seconds on a loaded machine.
until [ -s "$work/ports" ] || [ $SECONDS -ge 300 ]; do nap 0.1; done
[ -s "$work/ports" ] || { echo "boot_screen.sh: mock server did not start" >&2; exit 2; }
declare -A port
while read -r scenario number; do port[$scenario]=$number; done <"$work/ports"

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
  if [ "$ok" = 1 ]; then echo "PASS $name"; passed=$((passed + 1)); else echo "FAIL $name"; cat "$file"; failed=$((failed + 1)); fi
}
# The page's own scripts run at real speed: two minutes is far more than the run needs.
limit_ms=120000

: >"$work/hold.html"
browse live "http://127.0.0.1:${port[health-hold]}/" "$here/boot_screen_bridge.js" "$limit_ms" \
  "window.__bootTestDone === true" "$work/hold.html" || true
sed -n '/<pre id="boot-test">/,/<\/pre>/p' "$work/hold.html" >"$work/hold.txt"
check "a health check that never answers: the screen gives up by its clock" "$work/hold.txt" \
  "+abandoned checks then asked again: true" "+label: Khởi động dịch vụ…" "+before: hidden" \
  "+one poll before: hidden" "+check out at the give-up: true" "+give-up: within a poll" \
  "+buttons: Thử lại | Đặt lại cơ sở dữ liệu" "+after the give-up: quiet" "+retry: hidden, asking again" "+done"

# The scripts never arrive: what the window shows meanwhile.
skeleton='<div id="boot-screen" class="boot-screen">'
: >"$work/held.html"
browse live "http://127.0.0.1:${port[script-held]}/" "$here/boot_screen_bridge.js" "$limit_ms" \
  "document.readyState !== 'loading'" "$work/held.html" "$work/held.png" || true
check "scripts not loaded yet: the window shows the boot screen" "$work/held.html" "+$skeleton" \
  "+Đang khởi động máy chủ…"
# The picture holds the screen's title and bar in the brand's colour (#0f766e): the window is
# painted, not blank.
"$python" - "$work/held.png" >"$work/held-colour.txt" <<'PY' || true
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
assert data[:8] == b"\x89PNG\r\n\x1a\n"
pos, idat, width, height, kind = 8, b"", 0, 0, 0
while pos < len(data):
    n, tag = struct.unpack(">I4s", data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + n]
    if tag == b"IHDR":
        width, height, depth, kind = struct.unpack(">IIBB", body[:10])
        assert depth == 8 and kind in (2, 6)
    elif tag == b"IDAT":
        idat += body
    pos += 12 + n
bpp = 4 if kind == 6 else 3
raw, stride, rows, prev = zlib.decompress(idat), width * bpp, [], bytearray(width * bpp)
for y in range(height):
    f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
    for i in range(stride):
        a = line[i - bpp] if i >= bpp else 0
        b, c = prev[i], prev[i - bpp] if i >= bpp else 0
        if f == 1: line[i] = (line[i] + a) & 255
        elif f == 2: line[i] = (line[i] + b) & 255
        elif f == 3: line[i] = (line[i] + (a + b) // 2) & 255
        elif f == 4:
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
    rows.append(line)
    prev = line
brand = sum(1 for line in rows for i in range(0, stride, bpp) if tuple(line[i:i + 3]) == (0x0f, 0x76, 0x6e))
print(f"brand pixels: {'many' if brand >= 100 else brand}")
PY
check "scripts not loaded yet: the picture shows the boot screen" "$work/held-colour.txt" "+brand pixels: many"

: >"$work/browser.html"
browse live "http://127.0.0.1:${port[script-held]}/" - "$limit_ms" "document.readyState !== 'loading'" \
  "$work/browser.html" || true
check "scripts not loaded yet, in a browser: no boot screen" "$work/browser.html" "-$skeleton" "+Trạng thái hệ thống"

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
