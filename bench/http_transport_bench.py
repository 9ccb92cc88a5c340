#!/usr/bin/env python3
"""The HTTP transport of the real program, side by side with its references, in one run:

- GET /api/health at 50 kept-alive connections and at 1, against nginx serving the same
  bytes from a file;
- a signed-in product list read (20 rows) at 50 connections, against pgbench running the
  statements that read issues (taken from PostgreSQL's own statement log) with 10 clients;
- the program's resident memory with 1,000 idle open connections.

Needs wrk (load generator) and nginx for the first two; each part that lacks its tool is
skipped with a message. Neither is a dependency of the program.

    python3 bench/http_transport_bench.py [--build build] [--seconds 10]
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wrk(url, connections, seconds, headers=()):
    threads = min(connections, 4)
    cmd = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s"]
    for h in headers:
        cmd += ["-H", h]
    out = subprocess.run(cmd + [url], capture_output=True, text=True).stdout
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if errors:
        print(f"    ({errors.group(1)} answers were not 2xx)")
    return float(m.group(1)) if m else 0.0


def request(port, method, path, body=None, token=None):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method,
                                 data=None if body is None else json.dumps(body).encode())
    if body is not None:
        req.add_header("Content-Type", "application/json")
    if token:
        req.add_header("Authorization", "Bearer " + token)
    with urllib.request.urlopen(req) as res:
        return json.loads(res.read())


def proc_status(pid, key):
    """A figure of /proc/<pid>/status: "VmRSS" in kB, "Threads"."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return -1


def rss_kb(pid):
    return proc_status(pid, "VmRSS")


def threads_of(pid):
    return proc_status(pid, "Threads")


def ratio_line(name, ours, reference, ref_name):
    r = ours / reference if reference else float("nan")
    print(f"  {name}: {ours:,.0f}/s  {ref_name} {reference:,.0f}/s  ratio {r:.2f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--seconds", type=int, default=10)
    args = ap.parse_args()
    server_bin = os.path.abspath(os.path.join(args.build, "korvani-server"))
    have_wrk = shutil.which("wrk") is not None
    have_nginx = shutil.which("nginx") is not None or os.path.exists("/usr/sbin/nginx")
    if not have_wrk:
        print("wrk is not installed: the throughput figures are skipped (apt-get install wrk)")

    tmp = tempfile.mkdtemp(prefix="korvani-bench-")
    os.chmod(tmp, 0o755)  # nginx workers run as another user
    port = free_port()
    env = dict(os.environ, KORVANI_DATA_DIR=os.path.join(tmp, "data"), NO_COLOR="1",
               KORVANI_LOG=os.environ.get("KORVANI_LOG", "warn"))
    log = open(os.path.join(tmp, "server.log"), "w")
    server = subprocess.Popen([server_bin, "--listen", f"127.0.0.1:{port}"], env=env, stdout=log, stderr=log)
    nginx_conf = None
    try:
        for _ in range(600):
            try:
                request(port, "GET", "/api/health")
                break
            except Exception:
                time.sleep(0.2)
        print(f"korvani-server pid {server.pid}, port {port}, log filter {env['KORVANI_LOG']}; "
              f"{os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f}")

        if have_wrk:
            health = f"http://127.0.0.1:{port}/api/health"
            if have_nginx:
                nport = free_port()
                www = os.path.join(tmp, "www")
                os.makedirs(www)
                with open(os.path.join(www, "health.json"), "wb") as f:
                    with urllib.request.urlopen(health) as res:
                        f.write(res.read())
                nginx_conf = os.path.join(tmp, "nginx.conf")
                with open(nginx_conf, "w") as f:
                    f.write(f"""worker_processes auto;
pid {tmp}/nginx.pid;
error_log {tmp}/nginx-error.log;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  keepalive_requests 100000000;
  server {{
    listen 127.0.0.1:{nport};
    location = /api/health {{ default_type application/json; alias {www}/health.json; }}
  }}
}}
""")
                subprocess.run(["nginx", "-c", nginx_conf, "-p", tmp], check=True)
                time.sleep(0.5)
                print("GET /api/health (nginx: the same bytes from a file, worker_processes auto)")
                for conns in (50, 1):
                    ours = wrk(health, conns, args.seconds)
                    ref = wrk(f"http://127.0.0.1:{nport}/api/health", conns, args.seconds)
                    ratio_line(f"{conns} connection(s)", ours, ref, "nginx")
            else:
                print("nginx is not installed: the health figures are printed without their reference")
                for conns in (50, 1):
                    print(f"  {conns} connection(s): {wrk(health, conns, args.seconds):,.0f}/s")

            # A signed-in product list of 20 rows.
            auth = request(port, "POST", "/api/auth/register",
                           {"username": "benchowner", "password": "matkhau-bench-1", "full_name": "Bench"})
            token = auth.get("access_token") or auth.get("data", {}).get("access_token")
            for i in range(20):
                request(port, "POST", "/api/products", {"name": f"Hàng thử {i:02d}", "unit": "cái"}, token)
            list_path = "/api/products?limit=20"
            rows = request(port, "GET", list_path, token=token)
            print(f"GET {list_path} signed in ({len(rows.get('data', rows.get('items', [])))} rows)")
            ours = wrk(f"http://127.0.0.1:{port}{list_path}", 50, args.seconds, [f"Authorization: Bearer {token}"])
            refs = pgbench_same_sql(tmp, env["KORVANI_DATA_DIR"], port, list_path, token, args.seconds)
            if refs:
                ratio_line("50 connections", ours, refs["extended"], "pgbench (10 clients, the same statements)")
                # The program prepares its busiest statements once per connection; the same
                # statements prepared by pgbench are the stricter reference.
                if refs.get("prepared"):
                    ratio_line("50 connections", ours, refs["prepared"], "pgbench -M prepared (10 clients)")
            else:
                print(f"  50 connections: {ours:,.0f}/s (pgbench figure unavailable)")

        # Memory with 1,000 idle kept-alive connections.
        threads_before = threads_of(server.pid)
        rss_before = rss_kb(server.pid)
        conns = []
        for _ in range(1000):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(b"GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n")
            conns.append(s)
        for s in conns:
            s.settimeout(10)
            s.recv(4096)
        time.sleep(1)
        rss = rss_kb(server.pid)
        print(f"1,000 idle connections: resident memory {rss / 1024:.1f} MiB (before them {rss_before / 1024:.1f} MiB, "
              f"target below 64 MiB); threads {threads_of(server.pid)} (before {threads_before})")
        for s in conns:
            s.close()
    finally:
        if nginx_conf:
            subprocess.run(["nginx", "-c", nginx_conf, "-p", tmp, "-s", "stop"], capture_output=True)
        server.send_signal(signal.SIGTERM)
        try:
            server.wait(30)
        except subprocess.TimeoutExpired:
            server.kill()
        stop_cluster(env["KORVANI_DATA_DIR"])
        shutil.rmtree(tmp, ignore_errors=True)


def psql_env(data_dir):
    with open(os.path.join(data_dir, "pg_password")) as f:
        password = f.read().strip()
    with open(os.path.join(data_dir, "pg_port")) as f:
        pg_port = f.read().strip()
    return dict(os.environ, PGPASSWORD=password, PGHOST="127.0.0.1", PGPORT=pg_port, PGUSER="postgres",
                PGDATABASE="korvani")


def quote(value):
    return "'" + value.replace("'", "''") + "'"


def pgbench_same_sql(tmp, data_dir, port, path, token, seconds):
    """Runs the statements that one list read issues, as pgbench transactions with 10 clients."""
    if shutil.which("pgbench") is None or shutil.which("psql") is None:
        print("  pgbench or psql is missing: no database reference")
        return None
    env = psql_env(data_dir)
    psql = ["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-c"]
    logfile = os.path.join(data_dir, "pgdata", "server.log")
    start = os.path.getsize(logfile) if os.path.exists(logfile) else 0
    subprocess.run(psql + ["ALTER SYSTEM SET log_min_duration_statement = 0"], env=env, check=True)
    subprocess.run(psql + ["SELECT pg_reload_conf()"], env=env, check=True, capture_output=True)
    time.sleep(0.5)
    request(port, "GET", path, token=token)
    time.sleep(0.5)
    subprocess.run(psql + ["ALTER SYSTEM RESET log_min_duration_statement"], env=env, check=True)
    subprocess.run(psql + ["SELECT pg_reload_conf()"], env=env, check=True, capture_output=True)
    with open(logfile, errors="replace") as f:
        f.seek(start)
        text = f.read()
    statements = []
    current = None
    for line in text.splitlines():
        m = re.search(r"duration: [\d.]+ ms\s+execute [^:]*: (.*)$", line)
        if m:
            current = m.group(1)
            statements.append([current, {}])
            continue
        d = re.search(r"DETAIL:\s+[Pp]arameters: (.*)$", line)
        if d and statements:
            for k, v in re.findall(r"\$(\d+) = ('(?:[^']|'')*'|NULL)", d.group(1)):
                statements[-1][1][k] = v
    sql = []
    for stmt, params in statements:
        if "psql" in stmt or "pg_reload_conf" in stmt or "log_min_duration" in stmt:
            continue
        stmt = re.sub(r"\$(\d+)", lambda m: params.get(m.group(1), "NULL"), stmt)
        sql.append(stmt.rstrip(";") + ";")
    if not sql:
        print("  the statement log showed no statements: no database reference")
        return None
    script = os.path.join(tmp, "list.sql")
    with open(script, "w") as f:
        f.write("\n".join(sql) + "\n")
    print(f"  pgbench runs {len(sql)} statements per transaction ({script})")
    figures = {}
    for mode in ("extended", "prepared"):
        out = subprocess.run(["pgbench", "-n", "-c", "10", "-j", "4", "-T", str(seconds), "-M", mode, "-f", script],
                             env=env, capture_output=True, text=True).stdout
        m = re.search(r"tps = ([\d.]+)", out)
        if m:
            figures[mode] = float(m.group(1))
    return figures if "extended" in figures else None


def stop_cluster(data_dir):
    pid_file = os.path.join(data_dir, "pgdata", "postmaster.pid")
    try:
        with open(pid_file) as f:
            pid = int(f.readline())
        os.kill(pid, signal.SIGINT)
        for _ in range(100):
            os.kill(pid, 0)
            time.sleep(0.1)
    except (OSError, ValueError):
        pass


if __name__ == "__main__":
    sys.exit(main())
