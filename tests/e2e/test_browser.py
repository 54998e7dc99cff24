"""A real browser: headless Chromium holds the WebSocket, a gRPC call is made,
and the page reports the record it received."""

import contextlib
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


@contextlib.contextmanager
def browser_on(page, tab="", flags=(), routes=None, tls=None):
    """Serves the page and opens it in headless Chromium; yields the queue
    of (path, body) the page POSTs back. routes: other paths the page may
    GET, each to (content type, a function that makes the body). tls: an
    ssl.SSLContext to serve the page with, over https at localhost."""
    reports = queue.Queue()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            route = (routes or {}).get(self.path.split("?")[0])
            ctype, body = (route[0], route[1]()) if route else ("text/html", page)
            self.send_response(200)
            self.send_header("Content-Type", ctype)
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(body)

        def do_POST(self):
            body = self.rfile.read(int(self.headers["Content-Length"]))
            reports.put((self.path, body.decode()))
            self.send_response(204)
            self.end_headers()

        def log_message(self, *args):
            pass

    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    if tls is not None:
        httpd.socket = tls.wrap_socket(httpd.socket, server_side=True)
    origin = f"https://localhost:{httpd.server_address[1]}" if tls else f"http://127.0.0.1:{httpd.server_address[1]}"
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    profile = tempfile.mkdtemp(prefix="nr-chromium-")
    browser = subprocess.Popen(
        [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync", *flags,
         f"--user-data-dir={profile}", f"{origin}/{tab}"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        yield reports
    finally:
        browser.kill()
        browser.wait()
        httpd.shutdown()
        shutil.rmtree(profile, ignore_errors=True)


def call_browser_user():
    with relay_channel() as ch:
        reply = ch.unary_unary(METHOD)(
            request_bytes(id="b1", details="<b>hi</b> & bye", mainuid="browser-user", seconds=1700000000,
                          user=("Ann", "a.png")), timeout=10)
    assert reply == b""


def deliver_to_browser(server, protocols=""):
    """Opens the page in headless Chromium; returns the protocol its socket
    reports on opening and the record it received."""
    with browser_on(PAGE.format(protocols=protocols).encode()) as reports:
        path, opened = reports.get(timeout=60)
        assert path == "/opened", (path, opened)
        server.wait_stdout("User browser-user connected\n")
        call_browser_user()
        path, body = reports.get(timeout=30)
        assert path == "/report"
        return opened, body


def test_record_reaches_the_page(server):
    assert deliver_to_browser(server) == ("open ", RECORD)


def test_record_reaches_a_page_that_signed_in(server_factory):
    # The token travels as the second subprotocol entry; the server names
    # "bearer" back, as the browser requires.
    server = server_factory({"WS_AUTH_SECRET": "browser-secret"})
    token = jwt.encode({"sub": "browser-user", "exp": int(time.time()) + 600}, "browser-secret", algorithm="HS256")
    assert deliver_to_browser(server, f', ["bearer", "{token}"]') == ("open bearer", RECORD)


TABS_PAGE = """<!doctype html>
<html><body><script>
const tab = location.search.slice(1);
if (tab === "1") window.open("/?2");  // the second tab of the same user
const report = (what) => fetch("/report", {method: "POST", body: tab + " " + what});
let tries = 0;
const connect = () => {
  const ws = new WebSocket("ws://127.0.0.1:8088/ws/browser-user");
  let opened = false;
  ws.onopen = () => {
    opened = true;
    ws.send('{"_id":"hello ' + tab + '"}');  // back once the relay holds the tab
  };
  ws.onmessage = (ev) => report(JSON.parse(ev.data)._id === "hello " + tab ? "registered" : ev.data);
  // On a busy machine the browser sometimes fails the socket of the tab
  // opened while its opener connects, without a request ever leaving it:
  // such a tab tries again, as a client would.
  ws.onerror = () => {
    if (!opened && ++tries < 5) setTimeout(connect, 100);
    else report("error");
  };
};
connect();
</script></body></html>"""


def test_two_tabs_of_one_user_both_get_the_record(server_factory):
    server = server_factory({"WS_USER_CONNECTIONS": "2"})
    with browser_on(TABS_PAGE.encode(), "?1", ["--disable-popup-blocking"]) as reports:
        got = lambda: sorted(reports.get(timeout=60)[1] for _ in range(2))  # noqa: E731
        assert got() == ["1 registered", "2 registered"]
        call_browser_user()
        assert got() == ["1 " + RECORD, "2 " + RECORD]
        assert server.stdout().count("User browser-user connected\n") == 2
