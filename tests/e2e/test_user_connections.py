"""Several connections per user (WS_USER_CONNECTIONS): every open connection
of a user gets every record, each leaves on its own, and a new one beyond the
bound closes the oldest. Without the setting a new connection replaces the
old one in the registry (the other test files keep that)."""

import json
import struct
import threading

import pytest

from relay import METHOD, RawWs, close_code, record, relay_channel, request_bytes, wait_for
from test_operations import OPS, WITH_OPS, samples, value
from test_reliability import ids_of, read_until_close

FAILED = "Error sending notifncation to websocket server: "
TOO_MANY = b"too many connections for this user"


def echo_sync(ws, tag="sync"):
    """Sends an echo and returns the _ids of the records that came before it
    (once it is back, the connection is in the registry)."""
    ws.send_text('{"_id":"%s"}' % tag)
    before = []
    while True:
        opcode, payload, _ = ws.recv_message()
        assert opcode == 1
        if payload.decode() == record(id=tag):
            return before
        before.append(json.loads(payload)["_id"] if payload else "")


def open_tabs(user, k, **kw):
    tabs = [RawWs("/ws/" + user, **kw) for _ in range(k)]
    for t in tabs:
        assert echo_sync(t) == []
    return tabs


def call_all(ids, user, details="", timeout=10):
    with relay_channel() as ch:
        call = ch.unary_unary(METHOD)
        for i in ids:
            assert call(request_bytes(id=i, mainuid=user, details=details), timeout=timeout) == b""


def result(name):
    return value(samples(), "notify_relay_notifications_total", result=name)


@pytest.mark.parametrize("tabs, size, queue", [
    (2, 0, None),          # small records: written at once
    (3, 256 << 10, str(16 << 20)),  # more than the sockets take: queued, one copy shared by the queues
    (3, 0, "0"),           # the one-lock write model
])
def test_every_connection_of_a_user_gets_every_record_in_order(server_factory, tabs, size, queue):
    env = {**OPS, "WS_USER_CONNECTIONS": "4"}
    if queue is not None:
        env["WS_SEND_QUEUE_BYTES"] = queue
    server = server_factory(env, wait_ports=WITH_OPS)
    conns = open_tabs("ann", tabs, recv_buffer=4096)
    ids = [f"r{i}" for i in range(20)]
    call_all(ids, "ann", "x" * size)  # nobody reads meanwhile
    for c in conns:
        assert echo_sync(c) == ids  # all, in call order, none doubled
    s = samples()
    assert value(s, "notify_relay_notifications_total", result="delivered") == len(ids) * tabs
    assert value(s, "notify_relay_registered_users") == 1
    assert value(s, "notify_relay_ws_connections") == tabs
    assert server.stdout().count("Sending notifjcation to user ann : ") == len(ids)  # one line per call
    # Each leaves alone, the newest first: the user goes with the last.
    for n, c in enumerate(reversed(conns), 1):
        c.send(8, struct.pack("!H", 1000))
        assert close_code(c.recv_frame()[2]) == 1000
        # (Counted closed once out of the registry and closed.)
        wait_for(lambda: value(samples(), "notify_relay_ws_connections") == tabs - n, what="the connection's end")
        assert value(samples(), "notify_relay_registered_users") == (n < tabs)
    assert server.stdout().count("user ann Disconnected\n") == tabs


def test_a_record_that_does_not_encode_fails_once_on_every_connection(server_factory):
    server = server_factory({**OPS, "WS_USER_CONNECTIONS": "3"}, wait_ports=WITH_OPS)
    conns = open_tabs("ann", 3)
    with relay_channel() as ch:
        assert ch.unary_unary(METHOD)(request_bytes(id="far", mainuid="ann", details="far away",
                                                    seconds=253402300800), timeout=10) == b""
    for c in conns:
        assert echo_sync(c) == [""]  # the empty message that stands for it
    line = FAILED + "json: cannot encode createdAt: year outside of range [0,9999]"
    wait_for(lambda: len(server.log_messages()) >= 3, what="the failed writes' lines")
    assert server.log_messages() == [line] * 3
    assert server.stdout().count("Sending notifjcation to user ann : far away\n") == 1
    assert result("write_failed") == 3


def drain(ws, stop, out):
    """Reads records until stop is set and the connection has been quiet."""
    ws.sock.settimeout(0.5)
    while True:
        try:
            opcode, payload, _ = ws.recv_message()
        except (TimeoutError, OSError):
            if stop.is_set():
                ws.sock.settimeout(5)
                return
            continue
        out.append(json.loads(payload)["_id"])


@pytest.mark.parametrize("how", ["client", "write_timeout", "cap"])
def test_the_end_of_one_connection_leaves_the_others_receiving(server_factory, how):
    env = {**OPS, "WS_USER_CONNECTIONS": "3" if how != "cap" else "2"}
    if how == "write_timeout":
        env.update({"WS_WRITE_TIMEOUT_MS": "1000", "WS_SEND_QUEUE_BYTES": str(16 << 20)})
    server = server_factory(env, wait_ports=WITH_OPS)
    first = RawWs("/ws/bo", recv_buffer=4096)  # the one that goes
    assert echo_sync(first) == []
    others = open_tabs("bo", 1 if how == "cap" else 2)
    if how == "client":
        first.send(8, struct.pack("!H", 1000))
        assert close_code(first.recv_frame()[2]) == 1000
    elif how == "write_timeout":
        # The first never reads while records of 1 MiB come; the others read.
        stop, got = threading.Event(), [[] for _ in others]
        readers = [threading.Thread(target=drain, args=(o, stop, g)) for o, g in zip(others, got)]
        for r in readers:
            r.start()
        call_all([f"big{i}" for i in range(6)], "bo", "x" * (1 << 20), timeout=60)
        server.wait_stdout("user bo Disconnected\n", timeout=10)
        stop.set()
        for r in readers:
            r.join()
        assert got == [[f"big{i}" for i in range(6)]] * len(others)
        assert value(samples(), "notify_relay_ws_connections_closed_total", reason="write_timeout") == 1
    else:
        others += open_tabs("bo", 1)  # one more than the bound: the first is closed
        records, close = read_until_close(first)
        assert records == [] and close_code(close) == 1008 and close[2:] == TOO_MANY
    server.wait_stdout("user bo Disconnected\n", timeout=10)
    call_all(["after"], "bo")
    for o in others:
        assert echo_sync(o) == ["after"]
    wait_for(lambda: value(samples(), "notify_relay_ws_connections") == len(others), what="the first's end")
    s = samples()
    assert value(s, "notify_relay_registered_users") == 1
    assert value(s, "notify_relay_ws_connections_closed_total", reason="too_many_connections") == (how == "cap")
    assert server.stdout().count("user bo Disconnected\n") == 1


@pytest.mark.parametrize("bound", [1, 2])
def test_a_connection_beyond_the_bound_closes_the_oldest_between_two_records(server_factory, bound):
    # Calls go on while the newest connection arrives. Each record reaches
    # either the oldest connection (before its close frame, nothing after
    # it) or the newest, never both and never neither; the ones between
    # get all of them.
    server = server_factory({**OPS, "WS_USER_CONNECTIONS": str(bound)}, wait_ports=WITH_OPS)
    oldest, *middle = open_tabs("cy", bound)
    ids = [f"r{i}" for i in range(300)]
    half, opened = 150, threading.Event()

    def caller():
        call_all(ids[:half], "cy")
        opened.wait(10)  # the rest while the newest registers
        call_all(ids[half:], "cy")

    t = threading.Thread(target=caller)
    t.start()
    wait_for(lambda: server.stdout().count("Sending notifjcation to user cy") >= half, what="the first calls")
    newest = RawWs("/ws/cy")
    opened.set()
    records, close = read_until_close(oldest)
    before = ids_of(records)
    t.join()
    assert close_code(close) == 1008 and close[2:] == TOO_MANY
    assert oldest.closed()  # the relay ends the connection; the client sent no close
    after = echo_sync(newest)
    assert len(before) >= half
    assert before == ids[:len(before)] and after == ids[len(before):]
    for m in middle:
        assert echo_sync(m) == ids
    s = samples()
    assert value(s, "notify_relay_ws_connections_closed_total", reason="too_many_connections") == 1
    assert value(s, "notify_relay_notifications_total", result="delivered") == len(ids) * bound
    server.wait_stdout("user cy Disconnected\n")
    assert server.stdout().count("user cy Disconnected\n") == 1


@pytest.mark.parametrize("value_", ["", "0", "1025", "+2", " 2", "2 ", "-1", "two", "0x10", "18446744073709551617"])
def test_a_bad_bound_stops_the_start(server_factory, value_):
    server = server_factory({"WS_USER_CONNECTIONS": value_}, wait_ports=())
    assert server.wait_exit(5) == 1
    assert server.log_messages() == [f'WS_USER_CONNECTIONS: expected a whole number from 1 to 1024, got "{value_}"']


def test_the_highest_bound_is_taken(server_factory):
    server_factory({"WS_USER_CONNECTIONS": "1024"})
    conns = open_tabs("dee", 5)
    call_all(["x"], "dee")
    for c in conns:
        assert echo_sync(c) == ["x"]
