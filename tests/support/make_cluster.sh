#!/usr/bin/env bash
# Makes the data folder that the database test programs copy instead of each paying for a
# first start of their own (initdb, the first migration run and the day's automatic backup):
# the real program started once on DIR/data, then ended together with its database server.
#   bash tests/support/make_cluster.sh SERVER_BIN DIR
set -euo pipefail
server_bin="$1"
dir="$2"
rm -rf "$dir"
mkdir -p "$dir"
data="$dir/data"
server_pid=""
stop_database() {
  [ -f "$data/pgdata/postmaster.pid" ] || return 0
  local pg
  pg="$(head -n 1 "$data/pgdata/postmaster.pid")"
  kill -INT "$pg" 2>/dev/null || return 0
  # A loaded machine can take far longer than usual for the shutdown checkpoint.
  for _ in $(seq 1 2400); do kill -0 "$pg" 2>/dev/null || return 0; sleep 0.05; done
  kill -KILL "$pg" 2>/dev/null || true
}
cleanup() {
  local rc=$?
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  stop_database
  [ "$rc" = 0 ] || rm -rf "$dir"
  exit "$rc"
}
trap cleanup EXIT

KORVANI_DATA_DIR="$data" NO_COLOR=1 "$server_bin" --listen 127.0.0.1:0 >"$dir/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 1 2400); do
  grep -q 'boot 100%' "$dir/server.log" && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$dir/server.log"; exit 1; }
  sleep 0.05
done
grep -q 'boot 100%' "$dir/server.log" || { echo "make_cluster.sh: the program did not start" >&2; cat "$dir/server.log"; exit 1; }
# The start takes the day's automatic backup at once: waited for, every copy starts as the
# program stands after it, and only the programs that look at that backup pay for a dump.
backed_up=""
for _ in $(seq 1 2400); do
  if grep -q 'Đã sao lưu DB (tự động) → ' "$dir/server.log" &&
     grep -q '"last_auto_at": [0-9]' "$data/backup-config.json" 2>/dev/null; then
    backed_up=1
    break
  fi
  grep -q -e 'Sao lưu tự động thất bại' -e 'Không tìm thấy pg_dump' "$dir/server.log" && break
  sleep 0.05
done
kill "$server_pid"
wait "$server_pid" 2>/dev/null || true
server_pid=""
stop_database
[ ! -f "$data/pgdata/postmaster.pid" ] || { echo "make_cluster.sh: the database server did not stop" >&2; exit 1; }
# Every copy runs without flushes to the disk: a test that kills the database server still finds
# each acknowledged commit, as the kernel holds what was written, and no test outlives the machine.
# Commits stay synchronous, so a killed server loses nothing it acknowledged.
printf '\n# Test copies only: no flushes to the disk.\nfsync = off\nfull_page_writes = off\n' >>"$data/pgdata/postgresql.conf"
# Test copies only: fewer processes and less fresh memory per server, as every test program starts
# one and each process it forks costs more in page faults than a short test's queries: no autovacuum
# (launcher and workers; no test lives long enough to need it), no launcher for logical replication
# (never used), a buffer pool sized to the test databases of a few MB, and minimal WAL (no replica
# or archive reads it; a restore's bulk load writes less).
printf '\n# Test copies only: fewer processes, less memory.\nautovacuum = off\nmax_logical_replication_workers = 0\nshared_buffers = 16MB\nwal_level = minimal\nmax_wal_senders = 0\n' >>"$data/pgdata/postgresql.conf"
# Without a finished backup every copy starts without one, as a new installation does.
[ -n "$backed_up" ] || rm -rf "$data/backups" "$data/backup-config.json"
echo "cluster ready in $data"
