#!/usr/bin/env python3
"""Serves a built web UI folder plus canned /api answers, for the page check.

Usage: mock_server.py DIST_DIR PORT_FILE SCENARIO [MAX_SECONDS]

Binds 127.0.0.1 on a free port, writes that port to PORT_FILE and stops by
itself after MAX_SECONDS (default 60).

Scenarios:
  no-owner     health ok, /api/auth/status answers {"needs_setup": true}
  no-auth      health ok, /api/auth/status answers 404
  has-owner    health ok, /api/auth/status answers {"needs_setup": false}
  health-500   /api/health answers 500
  health-drop  /api/health closes the connection without an answer
"""
import functools
import http.server
import json
import os
import sys
import threading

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

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path == "/api/health":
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
    dist, port_file, scenario = sys.argv[1:4]
    max_seconds = float(sys.argv[4]) if len(sys.argv) == 5 else 60.0
    handler = functools.partial(Handler, directory=dist, scenario=scenario)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    timer = threading.Timer(max_seconds, server.shutdown)
    timer.daemon = True
    timer.start()
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    # Renamed into place so the reader never sees a half-written port.
    os.replace(port_file + ".tmp", port_file)
    server.serve_forever()
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
