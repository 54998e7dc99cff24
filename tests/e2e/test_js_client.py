"""The browser client (clients/js/notify-relay.js) in headless Chromium
against the real relay: records arrive, and the page comes back after the
relay is killed and restarted, drained, its token runs out, its token is
wrong, or the relay stops answering."""

import json
import queue
import signal
import time
from pathlib import Path

import jwt
import pytest

from relay import METHOD, SANITIZED, relay_channel, request_bytes, wait_for
from test_browser import browser_on
from test_operations import OPS, WITH_OPS, samples, value

CLIENT = Path(__file__).resolve().parents[2] / "clients" / "js" / "notify-relay.js"
SECRET = "js-client-secret"
BASE_MS, CAP_MS = 100, 1000

PAGE = b"""<!doctype html>
<html><body><script type="module">
import { connect } from "/notify-relay.js";
const q = new URLSearchParams(location.search);
const report = (what) => fetch("/report", {method: "POST", body: JSON.stringify(what)});
const options = {
  url: "ws://127.0.0.1:8088", userId: "page-user", baseMs: %d, capMs: %d, drainMs: 200, livedMs: 60000,
  heartbeatMs: Number(q.get("hb") || 0), heartbeatTimeoutMs: Number(q.get("hbt") || 10000),
  onRecord: (r) => report({record: r._id}),
  onState: (s) => report(s),
};
if (q.get("token")) options.token = () => fetch("/token").then((r) => r.text());
connect(options);
</script></body></html>""" % (BASE_MS, CAP_MS)


class Page:
    """The page's reports, as they come."""

    def __init__(self, reports):
        self.reports = reports
        self.seen = []

    def wait(self, pred, timeout=20, what="report"):
        deadline = time.monotonic() + timeout
        while True:
            for r in self.seen:
                if pred(r) and not r.get("_taken"):
                    r["_taken"] = True
                    return r
            left = deadline - time.monotonic()
            assert left > 0, f"no {what}; seen: {[ {k: v for k, v in r.items() if k != '_taken'} for r in self.seen]}"
            try:
                _, body = self.reports.get(timeout=left)
            except queue.Empty:
                continue
            self.seen.append(json.loads(body))

    def state(self, name, timeout=20, **fields):
        return self.wait(lambda r: r.get("state") == name and all(r.get(k) == v for k, v in fields.items()),
                         timeout, f"state {name} {fields}")

    def record(self, rid, timeout=20):
        return self.wait(lambda r: r.get("record") == rid, timeout, f"record {rid}")


def call(rid):
    with relay_channel() as ch:
        assert ch.unary_unary(METHOD)(request_bytes(id=rid, mainuid="page-user"), timeout=10) == b""


def open_connections():
    return value(samples(), "notify_relay_ws_connections")


@pytest.fixture
def tokens():
    """Tokens the page fetches from /token: valid for `life` seconds, signed
    with `key`; counts how many were handed out."""
    t = {"life": 600, "key": SECRET, "issued": 0}

    def make():
        t["issued"] += 1
        return jwt.encode({"sub": "page-user", "exp": int(time.time()) + t["life"]}, t["key"],
                          algorithm="HS256").encode()

    t["make"] = make
    return t


def open_page(tokens, query=""):
    routes = {"/notify-relay.js": ("text/javascript", CLIENT.read_bytes)}
    if tokens is not None:
        routes["/token"] = ("text/plain", tokens["make"])
    return browser_on(PAGE, "?" + query, routes=routes)


def test_records_reach_the_page_through_the_client(server_factory):
    server_factory({**OPS}, wait_ports=WITH_OPS)
    with open_page(None) as reports:
        page = Page(reports)
        page.state("open", timeout=60)
        call("r1")
        page.record("r1")
        assert open_connections() == 1


@pytest.mark.parametrize("how", ["killed", "drained"])
def test_the_page_comes_back_after_the_relay_goes(server_factory, how):
    env = {**OPS, "SHUTDOWN_DRAIN_MS": "10000"} if how == "drained" else {**OPS}
    server = server_factory(env, wait_ports=WITH_OPS)
    with open_page(None) as reports:
        page = Page(reports)
        page.state("open", timeout=60)
        if how == "killed":
            server.proc.kill()
            page.state("closed", kind="lost")
        else:
            server.proc.send_signal(signal.SIGTERM)
            page.state("closed", kind="draining")  # the relay's 1001
            assert server.wait_exit(10) == 0  # the page answered the close and went
        server_factory({**OPS}, wait_ports=WITH_OPS)
        back = time.monotonic()
        page.state("open")
        # Attempts while no relay listened failed; the next came within the
        # back-off's ceiling (plus a handshake; timed in the plain build only).
        if not SANITIZED:
            assert time.monotonic() - back < CAP_MS / 1000 + 2
        call("again")
        page.record("again")
        assert open_connections() == 1


def test_a_token_that_runs_out_is_replaced_and_the_page_reconnects_at_once(server_factory, tokens):
    server_factory({**OPS, "WS_AUTH_SECRET": SECRET, "WS_AUTH_LEEWAY_S": "0"}, wait_ports=WITH_OPS)
    tokens["life"] = 2
    with open_page(tokens, "token=1") as reports:
        page = Page(reports)
        page.state("open", timeout=60)
        tokens["life"] = 600
        closed = page.state("closed", kind="token-expired")  # 1008 "token expired"
        assert closed["code"] == 1008 and closed["retryInMs"] == 0
        page.state("open")
        assert tokens["issued"] == 2
        call("fresh")
        page.record("fresh")
        wait_for(lambda: open_connections() == 1, what="one connection")


def test_a_wrong_token_is_reported_and_the_attempts_back_off(server_factory, tokens):
    server_factory({**OPS, "WS_AUTH_SECRET": SECRET}, wait_ports=WITH_OPS)
    tokens["key"] = "not-the-relay-secret"
    with open_page(tokens, "token=1") as reports:
        page = Page(reports)
        failures = [page.state("closed", kind="handshake-failed", timeout=60) for _ in range(5)]
        first = time.monotonic()
        time.sleep(2)
        refused = value(samples(), "notify_relay_ws_handshakes_refused_total", reason="invalid_token")
    # Each wait within its doubling ceiling; a token asked for each attempt.
    for i, f in enumerate(failures):
        assert f["retryInMs"] < min(CAP_MS, BASE_MS * 2 ** i)
    assert tokens["issued"] >= 5
    # No tight loop: the attempts within these seconds are bounded by the
    # back-off (a loop would make thousands).
    assert refused <= 5 + (time.monotonic() - first) * 1000 / (CAP_MS / 4) + 5


def test_a_relay_that_stops_answering_is_found_out_by_the_heartbeat(server_factory):
    # The page gives up on its connection while the relay is stopped and
    # opens the next one at once; once resumed, the relay ends the old one
    # and takes the new one on two loops at the same time. With one entry
    # per user id, whichever ends takes the id's entry with it, so the new
    # connection would go unregistered whenever it was taken first: each
    # connection leaves alone here, the newest taking over.
    server = server_factory({**OPS, "WS_USER_CONNECTIONS": "1"}, wait_ports=WITH_OPS)
    with open_page(None, "hb=500&hbt=2000") as reports:
        page = Page(reports)
        page.state("open", timeout=60)
        time.sleep(1.5)  # heartbeats answered meanwhile
        assert not [r for r in page.seen if r.get("state") == "closed"]
        # The connection stays up as far as the browser can tell; nothing
        # comes back any more.
        server.proc.send_signal(signal.SIGSTOP)
        try:
            page.state("closed", kind="lost", timeout=10)
        finally:
            server.proc.send_signal(signal.SIGCONT)
        page.state("open")
        call("awake")
        page.record("awake")
        wait_for(lambda: open_connections() == 1, what="the given-up connection gone")
