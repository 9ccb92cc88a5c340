#!/usr/bin/env python3
"""Serves a built web UI folder plus canned /api answers, for the page check.

Usage: mock_server.py DIST_DIR PORT_FILE SCENARIO[,SCENARIO...] [MAX_SECONDS]

Serves each scenario on a free port of 127.0.0.1 of its own, writes one line
"SCENARIO PORT" for each to PORT_FILE once all listen, and stops by itself
after MAX_SECONDS (default 60). One process for them all: a Python start is
a second or more on a loaded machine.

Scenarios:
  no-owner     health ok, /api/auth/status answers {"needs_setup": true}
  no-auth      health ok, /api/auth/status answers 404
  has-owner    health ok, /api/auth/status answers {"needs_setup": false}
  health-500   /api/health answers 500
  health-drop  /api/health closes the connection without an answer
  health-hold  /api/health accepts the request and never answers
  script-held  health ok, but the UI's scripts (assets/*.js) are accepted and never answered
"""
import functools
import http.server
import json
import os
import sys
import threading
import time

HEALTH_OK = {"status": "ok", "version": "0.1.0"}


class Handler(http.server.SimpleHTTPRequestHandler):
    extensions_map = {
        **http.server.SimpleHTTPRequestHandler.extensions_map,
        ".js": "text/javascript",
        ".css": "text/css",
        ".svg": "image/svg+xml",
        ".woff": "font/woff",
        ".woff2": "font/woff2",
    }

    def __init__(self, *args, scenario, **kwargs):
        self.scenario = scenario
        super().__init__(*args, **kwargs)

    def log_message(self, *args):
        pass

    def send_json(self, code, body):
        data = json.dumps(body).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def hold(self):
        # Never answers: the connection stays open until the server stops.
        threading.Event().wait()

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if self.scenario == "script-held" and path.startswith("/assets/") and path.endswith(".js"):
            return self.hold()
        if path == "/api/health":
            if self.scenario == "health-hold":
                return self.hold()
            if self.scenario == "health-500":
                return self.send_json(500, {"error": "internal"})
            if self.scenario == "health-drop":
                self.close_connection = True
                self.connection.close()
                return None
            return self.send_json(200, HEALTH_OK)
        if path == "/api/auth/status":
            if self.scenario in ("no-owner", "health-500", "health-drop"):
                return self.send_json(200, {"needs_setup": True})
            if self.scenario == "has-owner":
                return self.send_json(200, {"needs_setup": False})
            return self.send_json(404, {"error": "not found"})
        if path.startswith("/api/"):
            return self.send_json(404, {"error": "not found"})
        return super().do_GET()


def main():
    if len(sys.argv) not in (4, 5):
        print(__doc__, file=sys.stderr)
        return 2
    dist, port_file, scenarios = sys.argv[1], sys.argv[2], sys.argv[3].split(",")
    max_seconds = float(sys.argv[4]) if len(sys.argv) == 5 else 60.0
    servers = {}
    for scenario in scenarios:
        handler = functools.partial(Handler, directory=dist, scenario=scenario)
        servers[scenario] = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        servers[scenario].daemon_threads = True
    threads = [threading.Thread(target=server.serve_forever, daemon=True) for server in servers.values()]
    for thread in threads:
        thread.start()
    with open(port_file + ".tmp", "w") as f:
        for scenario, server in servers.items():
            f.write(f"{scenario} {server.server_address[1]}\n")
    # Renamed into place so the reader never sees a half-written list.
    os.replace(port_file + ".tmp", port_file)
    time.sleep(max_seconds)
    for server in servers.values():
        server.shutdown()
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
