#!/usr/bin/env python3
"""One headless Chromium for a whole test script, driven through its DevTools protocol.

Usage: browser.py LOG_FILE

Starts the browser at once (so it comes up while the caller starts its servers), then reads
one command a line from standard input, fields separated by tabs, and answers each with one
line: "ok" or "error: WHY".

  dom   URL BUDGET_MS OUT_FILE               the page's DOM once its virtual time budget is spent
  shot  URL BUDGET_MS WIDTH HEIGHT OUT_PNG   a picture of the page at that window size
  live  URL INIT_JS LIMIT_MS UNTIL OUT_FILE [OUT_PNG]
                                             the page on real time, in a tab of its own at 1280 x 800,
                                             with the script of the file INIT_JS ("-": none) run
                                             before any of the page's own: its DOM (and a picture)
                                             once the expression UNTIL holds, or as it stands after
                                             LIMIT_MS of real time

Every page is shown in one tab, fetched afresh, with no storage or cookies of its origin kept
from a page before, and runs under virtual time: the clock stops while a fetch is pending and
jumps over idle waits, so a page's timers fire at once and the DOM is read when BUDGET_MS of
its time have passed.
A page that keeps the clock stopped is read as it stands after REAL_LIMIT seconds. A live page
runs on real time instead, for a page that waits on a server which never answers: virtual time
would stand still for as long as that fetch is out.
"""
import base64
import json
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time

# The browser program itself: Debian's /usr/bin/chromium is a shell script that runs a dozen
# programs (grep, findmnt, expr, tr, cut) before it, and adds flags for a desktop user
# (extensions, GPU rasterization) that a headless test has no use for.
CHROMIUM = next((p for p in ("/usr/lib/chromium/chromium", "/usr/bin/chromium") if os.access(p, os.X_OK)),
                "/usr/bin/chromium")
# Work the checks never look at is left out: every process and thread Chromium starts costs tens
# of milliseconds of page faults here. Rendering is untouched: it is software rendering either way.
FLAGS = [
    "--headless", "--no-sandbox", "--no-first-run", "--hide-scrollbars",
    # The GPU process only wraps the software renderer when there is no GPU: run it in the
    # browser process.
    "--disable-gpu", "--in-process-gpu",
    # Nothing fetched or run beside the pages under test.
    "--disable-background-networking", "--disable-component-update", "--disable-sync", "--disable-extensions",
    "--disable-crash-reporter", "--mute-audio",
    # No renderer started ahead for a page that never comes (each page reuses the one tab), and no
    # translation, hints or casting services.
    "--disable-features=SpareRendererForSitePerProcess,Translate,OptimizationHints,MediaRouter",
]


def shm_flags():
    """What Debian's script adds on a small /dev/shm (a container's 64 MB): shared memory in /tmp
    instead, or the browser crashes on its first large picture."""
    try:
        st = os.statvfs("/dev/shm")
        return [] if st.f_bavail * st.f_frsize >= 4080218931 else ["--disable-dev-shm-usage"]
    except OSError:
        return ["--disable-dev-shm-usage"]


START_LIMIT = 300.0  # seconds for the browser to come up on a loaded machine
REAL_LIMIT = 60.0  # seconds of real time for one page


class WebSocket:
    """The client side of RFC 6455 for text messages: enough for the DevTools endpoint."""

    def __init__(self, host, port, path, timeout):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(
            f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
            f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n".encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise ConnectionError("the browser closed the connection during the handshake")
            head += chunk
        head, self.buffer = head.split(b"\r\n\r\n", 1)
        status = head.split(b"\r\n", 1)[0]
        if b" 101 " not in status + b" ":
            raise ConnectionError(f"websocket handshake refused: {status.decode(errors='replace')}")
        self.sock.settimeout(None)

    def _read(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(max(65536, n - len(self.buffer)))
            if not chunk:
                raise ConnectionError("the browser closed the connection")
            self.buffer += chunk
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def _send_frame(self, opcode, payload):
        # A client masks every frame it sends.
        n = len(payload)
        if n < 126:
            header = bytes([0x80 | opcode, 0x80 | n])
        elif n < 1 << 16:
            header = bytes([0x80 | opcode, 0x80 | 126]) + n.to_bytes(2, "big")
        else:
            header = bytes([0x80 | opcode, 0x80 | 127]) + n.to_bytes(8, "big")
        mask = os.urandom(4)
        keystream = (mask * (n // 4 + 1))[:n]
        masked = (int.from_bytes(payload, "big") ^ int.from_bytes(keystream, "big")).to_bytes(n, "big") if n else b""
        self.sock.sendall(header + mask + masked)

    def send(self, text):
        self._send_frame(0x1, text.encode())

    def pending(self, timeout):
        """Whether a frame can be read within TIMEOUT seconds."""
        if self.buffer:
            return True
        return bool(select.select([self.sock], [], [], max(0.0, timeout))[0])

    def recv(self):
        message = b""
        while True:
            first, second = self._read(2)
            opcode, n = first & 0x0F, second & 0x7F
            if n == 126:
                n = int.from_bytes(self._read(2), "big")
            elif n == 127:
                n = int.from_bytes(self._read(8), "big")
            mask = self._read(4) if second & 0x80 else None
            payload = self._read(n)
            if mask:
                payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
            if opcode == 0x8:
                raise ConnectionError("the browser closed the websocket")
            if opcode == 0x9:
                self._send_frame(0xA, payload)
                continue
            if opcode == 0xA:
                continue
            message += payload
            if first & 0x80:
                return message.decode()


# How often the browser is started when it dies of a signal before it listens: on two cores
# shared by two test suites it once ended with SIGSEGV on its way up, on about:blank, before
# any page of ours was shown, which failed every case of a script at once.
START_TRIES = 3


class Browser:
    def __init__(self, log):
        for attempt in range(1, START_TRIES + 1):
            try:
                self._start(log)
                return
            except ChildProcessError as e:
                shutil.rmtree(self.profile, ignore_errors=True)
                if attempt == START_TRIES:
                    raise RuntimeError(str(e)) from None
                log.write(f"browser.py: {e} before it listened; starting it again\n".encode())
                log.flush()

    def _start(self, log):
        self.profile = tempfile.mkdtemp(prefix="korvani-browser-")
        self.process = subprocess.Popen(
            [CHROMIUM, *FLAGS, *shm_flags(), f"--user-data-dir={self.profile}", "--remote-debugging-port=0",
             "about:blank"],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        # The browser writes its port and endpoint here once it listens.
        active = os.path.join(self.profile, "DevToolsActivePort")
        deadline = time.monotonic() + START_LIMIT
        lines = []
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                status = self.process.returncode
                # Killed by a signal on its way up: the browser's own fault, tried again.
                error = ChildProcessError if status < 0 else RuntimeError
                raise error(f"chromium ended with status {status}")
            try:
                with open(active) as f:
                    lines = f.read().split()
            except FileNotFoundError:
                pass
            if len(lines) >= 2:
                break
            time.sleep(0.05)
        else:
            raise RuntimeError(f"chromium did not open its DevTools port within {START_LIMIT:.0f} s")
        self.ws = WebSocket("127.0.0.1", int(lines[0]), lines[1], START_LIMIT)
        self.next_id = 0
        self.events = []
        self.session = None

    def close(self):
        try:
            self.call("Browser.close", timeout=10)
        except Exception:
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.profile, ignore_errors=True)

    def _pump(self, timeout):
        """Reads one message, keeping events for later; None when none came within TIMEOUT."""
        if not self.ws.pending(timeout):
            return None
        message = json.loads(self.ws.recv())
        if "id" not in message:
            self.events.append(message)
        return message

    def call(self, method, params=None, session=None, timeout=REAL_LIMIT):
        self.next_id += 1
        wanted = self.next_id
        message = {"id": wanted, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        self.ws.send(json.dumps(message))
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"{method} had no answer within {timeout:.0f} s")
            reply = self._pump(left)
            if reply is not None and reply.get("id") == wanted:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error'].get('message')}")
                return reply.get("result", {})

    def wait_event(self, method, session, timeout):
        deadline = time.monotonic() + timeout
        while True:
            for i, event in enumerate(self.events):
                if event.get("method") == method and event.get("sessionId") == session:
                    del self.events[i]
                    return True
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            self._pump(left)

    def open_tab(self):
        """The one tab every page is shown in, in a browser context of its own (kept in memory,
        gone with the browser). Reusing the tab reuses its renderer: a new one costs seconds on
        a loaded machine."""
        context = self.call("Target.createBrowserContext")["browserContextId"]
        target = self.call("Target.createTarget", {"url": "about:blank", "browserContextId": context})["targetId"]
        self.session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        self.call("Page.enable", session=self.session)
        # Every page is fetched afresh, as by a new profile.
        self.call("Network.enable", session=self.session)
        self.call("Network.setCacheDisabled", {"cacheDisabled": True}, self.session)

    def page(self, url, budget_ms, width=None, height=None):
        """Shows URL and lets BUDGET_MS of its time pass."""
        session = self.session
        self.events.clear()
        # Nothing a page before it kept (storage, cookies) is seen by this one.
        origin = "/".join(url.split("/", 3)[:3])
        self.call("Storage.clearDataForOrigin", {"origin": origin, "storageTypes": "all"}, session)
        if width:
            self.call("Emulation.setDeviceMetricsOverride",
                      {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False}, session)
        else:
            self.call("Emulation.clearDeviceMetricsOverride", session=session)
        # The clock is held before the page exists, so none of its timers runs on real time; the
        # budget starts once the navigation has committed (set before, it would be spent on the
        # page being left).
        self.call("Emulation.setVirtualTimePolicy", {"policy": "pause"}, session)
        navigation = self.call("Page.navigate", {"url": url}, session)
        if navigation.get("errorText"):
            raise RuntimeError(f"{url}: {navigation['errorText']}")
        self.call("Emulation.setVirtualTimePolicy",
                  {"policy": "pauseIfNetworkFetchesPending", "budget": budget_ms}, session)
        self.wait_event("Emulation.virtualTimeBudgetExpired", session, REAL_LIMIT)

    def live(self, url, init_script, limit_ms, until, out, png):
        """Shows URL on real time in a tab of its own (no virtual time policy ever set on it) and
        reads it once UNTIL holds or LIMIT_MS have passed."""
        context = self.call("Target.createBrowserContext")["browserContextId"]
        target = self.call("Target.createTarget", {"url": "about:blank", "browserContextId": context})["targetId"]
        try:
            session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
            self.call("Page.enable", session=session)
            self.call("Page.bringToFront", session=session)
            self.call("Network.enable", session=session)
            self.call("Network.setCacheDisabled", {"cacheDisabled": True}, session)
            self.call("Emulation.setDeviceMetricsOverride",
                      {"width": 1280, "height": 800, "deviceScaleFactor": 1, "mobile": False}, session)
            if init_script:
                self.call("Page.addScriptToEvaluateOnNewDocument", {"source": init_script}, session)
            navigation = self.call("Page.navigate", {"url": url}, session)
            if navigation.get("errorText"):
                raise RuntimeError(f"{url}: {navigation['errorText']}")
            deadline = time.monotonic() + limit_ms / 1000
            while time.monotonic() < deadline:
                try:
                    result = self.call("Runtime.evaluate",
                                       {"expression": f"Boolean({until})", "returnByValue": True}, session)
                    if result["result"].get("value") is True:
                        break
                except RuntimeError:
                    pass  # the document is not there yet
                time.sleep(0.1)
            with open(out, "w", encoding="utf-8") as f:
                f.write(self.dom(session) + "\n")
            if png:
                with open(png, "wb") as f:
                    f.write(self.screenshot(session))
        finally:
            self.call("Target.closeTarget", {"targetId": target})
            self.call("Target.disposeBrowserContext", {"browserContextId": context})
            self.events.clear()

    def dom(self, session=None):
        expression = ("(document.doctype ? new XMLSerializer().serializeToString(document.doctype) + '\\n' : '')"
                      " + document.documentElement.outerHTML")
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True},
                           session or self.session)
        return result["result"].get("value", "")

    def screenshot(self, session=None):
        return base64.b64decode(
            self.call("Page.captureScreenshot", {"format": "png"}, session or self.session)["data"])


def run(browser, fields):
    command = fields[0]
    if command == "dom" and len(fields) == 4:
        url, budget, out = fields[1], int(fields[2]), fields[3]
        browser.page(url, budget)
        text = browser.dom()
        with open(out, "w", encoding="utf-8") as f:
            f.write(text + "\n")
    elif command == "shot" and len(fields) == 6:
        url, budget, width, height, out = fields[1], int(fields[2]), int(fields[3]), int(fields[4]), fields[5]
        browser.page(url, budget, width, height)
        png = browser.screenshot()
        with open(out, "wb") as f:
            f.write(png)
    elif command == "live" and len(fields) in (6, 7):
        url, init, limit, until, out = fields[1], fields[2], int(fields[3]), fields[4], fields[5]
        script = None
        if init != "-":
            with open(init, encoding="utf-8") as f:
                script = f.read()
        browser.live(url, script, limit, until, out, fields[6] if len(fields) == 7 else None)
    else:
        raise ValueError(f"unknown command: {' '.join(fields)}")


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1], "ab") as log:
        browser = failure = None
        try:
            browser = Browser(log)
            browser.open_tab()
        except Exception as e:  # every command is then answered with why
            if browser is not None:
                browser.close()
            browser, failure = None, e
        try:
            for line in sys.stdin:
                fields = line.rstrip("\n").split("\t")
                if browser is None:
                    answer = f"error: {failure}"
                else:
                    try:
                        run(browser, fields)
                        answer = "ok"
                    except Exception as e:
                        answer = f"error: {e}"
                print(answer, flush=True)
        finally:
            if browser is not None:
                browser.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
