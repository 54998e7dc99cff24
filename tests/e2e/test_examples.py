"""The examples in examples/, run against the real relay: the Python and C++
senders deliver to a WebSocket client, and the example page, in headless
Chromium, shows a record sent to it."""

import http.server
import json
import shutil
import subprocess
import tempfile
import threading
import urllib.request
from pathlib import Path

from relay import RawWs, free_port, send_with_tool, wait_for
from test_browser import CHROMIUM

ROOT = Path(__file__).resolve().parents[2]


def received(ws):
    return json.loads(ws.recv_message()[1])


def test_the_python_sender_delivers(server):
    ws = RawWs("/ws/ann")
    server.wait_stdout("User ann connected\n")
    r = subprocess.run(["/usr/bin/python3", str(ROOT / "examples" / "python" / "send_notification.py"),
                        "--user", "ann", "--id", "py1", "--details", "Bob liked your photo"],
                       capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stdout) == (0, "OK\n"), r.stderr
    got = received(ws)
    assert (got["_id"], got["details"], got["mainuid"], got["user"]["name"]) == \
        ("py1", "Bob liked your photo", "ann", "Example sender")


def test_the_python_sender_reports_a_refused_call(server_factory):
    server_factory({"GRPC_AUTH_TOKEN": "right"})
    r = subprocess.run(["/usr/bin/python3", str(ROOT / "examples" / "python" / "send_notification.py"),
                        "--user", "ann", "--token", "wrong"], capture_output=True, text=True, timeout=60)
    assert r.returncode == 1 and r.stderr.startswith("ERROR UNAUTHENTICATED"), r.stderr


def test_the_cpp_sender_delivers(server):
    ws = RawWs("/ws/bob")
    server.wait_stdout("User bob connected\n")
    assert send_with_tool("--mainuid", "bob", "--id", "cc1", "--details", "hi").startswith("OK")
    assert received(ws)["_id"] == "cc1"


class DevTools:
    """Chromium's DevTools protocol over its WebSocket, for reading the page."""

    def __init__(self, port):
        def page():
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/json", timeout=2) as r:
                pages = [t for t in json.load(r) if t["type"] == "page"]
            return pages[0]["webSocketDebuggerUrl"] if pages else None
        wait_for(lambda: _try(page), timeout=60, what="the browser's page")
        path = page().split(f"127.0.0.1:{port}", 1)[1]
        self.ws = RawWs(path, port=port)
        self.next = 0

    def evaluate(self, expression):
        self.next += 1
        self.ws.send_text(json.dumps({"id": self.next, "method": "Runtime.evaluate",
                                      "params": {"expression": expression, "returnByValue": True}}))
        while True:
            answer = json.loads(self.ws.recv_message()[1])
            if answer.get("id") == self.next:
                return answer["result"]["result"].get("value")


def _try(f):
    try:
        return f()
    except OSError:
        return None


def test_the_example_page_shows_a_record(server):
    handler = lambda *a, **kw: http.server.SimpleHTTPRequestHandler(*a, directory=str(ROOT), **kw)  # noqa: E731
    http.server.SimpleHTTPRequestHandler.log_message = lambda *a: None
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    profile = tempfile.mkdtemp(prefix="nr-chromium-")
    debug_port = free_port()
    browser = subprocess.Popen(
        [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-sync",
         "--disable-background-networking", "--disable-component-update", f"--remote-debugging-port={debug_port}",
         f"--user-data-dir={profile}", f"http://127.0.0.1:{httpd.server_address[1]}/examples/page/?user=cara"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        tools = DevTools(debug_port)
        wait_for(lambda: tools.evaluate("document.getElementById('state').textContent") == "open", timeout=60,
                 what="the page's connection")
        assert send_with_tool("--mainuid", "cara", "--id", "p1", "--details", "hello page", "--name", "Dan").startswith("OK")
        wait_for(lambda: tools.evaluate("document.querySelector('#records li')?.textContent") == "Dan: hello page",
                 what="the record on the page")
        assert tools.evaluate("document.querySelector('#records li').dataset.id") == "p1"
    finally:
        browser.kill()
        browser.wait()
        httpd.shutdown()
        shutil.rmtree(profile, ignore_errors=True)
