#!/usr/bin/env bash
# The start page in headless Chromium, served by the real program on a temporary data folder.
#   bash tests/web/real_server_page.sh SERVER_BIN
set -euo pipefail
server_bin="$1"
chromium=/usr/bin/chromium
[ -x "$chromium" ] || { echo "real_server_page.sh: $chromium is missing (apt-get install -y chromium)" >&2; exit 2; }

here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
server_pid=""
. "$here/browser_session.sh"
cleanup() {
  local rc=$?
  browser_stop
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  # The database server outlives the program: end it too.
  if [ -f "$work/data/pgdata/postmaster.pid" ]; then
    pg="$(head -n 1 "$work/data/pgdata/postmaster.pid")"
    kill -INT "$pg" 2>/dev/null || true
    for _ in {1..100}; do kill -0 "$pg" 2>/dev/null || break; nap 0.1; done
  fi
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT

# The browser (browser.py, the same flags as the other page tests) comes up while the server starts.
browser_start "$work/chromium.log"
. "$here/../support/free_port.sh"
claim_free_port port || exit 2
# Under CTest the data folder made once per run is copied (tests/support/make_cluster.sh): the
# page is the point here, not a first start's initdb.
if [ -n "${KORVANI_TEST_CLUSTER:-}" ] && [ -f "$KORVANI_TEST_CLUSTER/pgdata/PG_VERSION" ]; then
  cp -a "$KORVANI_TEST_CLUSTER" "$work/data"
fi
KORVANI_DATA_DIR="$work/data" KORVANI_LOG=warn NO_COLOR=1 "$server_bin" --listen "127.0.0.1:$port" >"$work/server.log" 2>&1 &
server_pid=$!
# Until the port answers, a connection attempt of the shell's own (no process a round), waiting on
# a read with a time-out rather than a sleep program; then the health route.
until [ $SECONDS -ge 300 ]; do
  if { exec {probe}<>"/dev/tcp/127.0.0.1/$port"; } 2>/dev/null; then
    exec {probe}>&-
    curl -fsS "http://127.0.0.1:$port/api/health" >/dev/null 2>&1 && break
  fi
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.log"; exit 1; }
  nap 0.1
done

: >"$work/dom.html"
browse dom "http://127.0.0.1:$port/reports/today" 5000 "$work/dom.html" || true

passed=0
failed=0
for wanted in '<html lang="vi">' 'Máy chủ đang chạy — phiên bản 0.1.0' 'data-state="ok"' 'Chưa có tài khoản chủ doanh nghiệp'; do
  if grep -qF -- "$wanted" "$work/dom.html"; then
    echo "PASS page shows: $wanted"; passed=$((passed + 1))
  else
    echo "FAIL page lacks: $wanted"; failed=$((failed + 1))
  fi
done
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
