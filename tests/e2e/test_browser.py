"""A real browser: headless Chromium holds the WebSocket, a gRPC call is made,
and the page reports the record it received."""

import http.server
import queue
import shutil
import subprocess
import tempfile
import threading
import time

import jwt

from relay import METHOD, relay_channel, request_bytes

PAGE = """<!doctype html>
<html><body><script>
const ws = new WebSocket("ws://127.0.0.1:8088/ws/browser-user"{protocols});
ws.onopen = () => fetch("/opened", {{method: "POST", body: "open " + ws.protocol}});
ws.onmessage = (ev) => fetch("/report", {{method: "POST", body: ev.data}});
ws.onerror = () => fetch("/error", {{method: "POST", body: "error"}});
</script></body></html>"""

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
RECORD = ('{"_id":"b1","details":"\\u003cb\\u003ehi\\u003c/b\\u003e \\u0026 bye","mainuid":"browser-user",'
          '"targetid":"","isreded":false,"createdAt":"2023-11-14T23:13:20+01:00",'
          '"user":{"name":"Ann","avatar":"a.png"}}\n')


def deliver_to_browser(server, protocols=""):
    """Opens the page in headless Chromium; returns the protocol its socket
    reports on opening and the record it received."""
    page = PAGE.format(protocols=protocols).encode()
    reports = queue.Queue()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.end_headers()
            self.wfile.write(page)

        def do_POST(self):
            body = self.rfile.read(int(self.headers["Content-Length"]))
            reports.put((self.path, body.decode()))
            self.send_response(204)
            self.end_headers()

        def log_message(self, *args):
            pass

    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    profile = tempfile.mkdtemp(prefix="nr-chromium-")
    browser = subprocess.Popen(
        [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         f"--user-data-dir={profile}", f"http://127.0.0.1:{httpd.server_address[1]}/"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        path, opened = reports.get(timeout=60)
        assert path == "/opened", (path, opened)
        server.wait_stdout("User browser-user connected\n")
        with relay_channel() as ch:
            reply = ch.unary_unary(METHOD)(
                request_bytes(id="b1", details="<b>hi</b> & bye", mainuid="browser-user", seconds=1700000000,
                              user=("Ann", "a.png")), timeout=10)
        assert reply == b""
        path, body = reports.get(timeout=30)
        assert path == "/report"
        return opened, body
    finally:
        browser.kill()
        browser.wait()
        httpd.shutdown()
        shutil.rmtree(profile, ignore_errors=True)


def test_record_reaches_the_page(server):
    assert deliver_to_browser(server) == ("open ", RECORD)


def test_record_reaches_a_page_that_signed_in(server_factory):
    # The token travels as the second subprotocol entry; the server names
    # "bearer" back, as the browser requires.
    server = server_factory({"WS_AUTH_SECRET": "browser-secret"})
    token = jwt.encode({"sub": "browser-user", "exp": int(time.time()) + 600}, "browser-secret", algorithm="HS256")
    assert deliver_to_browser(server, f', ["bearer", "{token}"]') == ("open bearer", RECORD)
