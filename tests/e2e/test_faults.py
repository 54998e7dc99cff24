"""Faults against the real binary: callers that give up on calls, hostile
bytes on the gRPC port, clients that vanish in the middle of things, and a
flood of connections coming and going while deliveries run. After each, the
server must still be up and serving."""

import os
import random
import socket
import struct
import threading
import time

import grpc
import h2.events
import pytest

from relay import (GRPC_PORT, HTTP_PORT, METHOD, RawH2, RawWs, read_until_closed, record, request_bytes, wait_for)
from relay import SANITIZED, connect_tcp, relay_channel

DELIVERED = "1970-01-01T01:00:00+01:00"  # createdAt of a request with seconds=0


@pytest.fixture
def channel(server):
    ch = relay_channel()
    yield ch
    ch.close()


def still_serving(server, user):
    """A fresh connection for the user receives a delivery made now."""
    # Counted from now: the user may have connected before, and the
    # delivery must wait for this connection's own line.
    line = f"User {user} connected\n"
    before = server.stdout().count(line)
    c = RawWs(f"/ws/{user}")
    wait_for(lambda: server.stdout().count(line) > before, what="connected")
    tag = f"check-{random.getrandbits(32)}"
    with relay_channel() as ch:
        assert ch.unary_unary(METHOD)(request_bytes(id=tag, mainuid=user, seconds=0), timeout=10) == b""
    assert c.recv_message()[1].decode() == record(id=tag, mainuid=user, createdAt=DELIVERED)
    c.close()


def test_calls_cancelled_or_out_of_time(server, channel):
    ws = RawWs("/ws/c")
    server.wait_stdout("User c connected\n")
    method = channel.unary_unary(METHOD)

    # Calls the caller cancels at once, and calls whose deadline passes
    # before the server can answer.
    futures = [method.future(request_bytes(id=f"cancel-{i}", mainuid="c", seconds=0), timeout=10) for i in range(200)]
    for f in futures:
        f.cancel()
    for i in range(100):
        try:
            method(request_bytes(id=f"expire-{i}", mainuid="c", seconds=0), timeout=0.0001)
        except grpc.RpcError as e:
            assert e.code() == grpc.StatusCode.DEADLINE_EXCEEDED

    # On one HTTP/2 connection: a stream reset before its message, one reset
    # half way through its message, and one with a deadline already spent
    # (what the server sends back on that connection is not looked at).
    h = RawH2()
    hdrs = [(":method", "POST"), (":scheme", "http"), (":path", METHOD), (":authority", "x"),
            ("content-type", "application/grpc"), ("te", "trailers")]
    sid = h.conn.get_next_available_stream_id()
    h.conn.send_headers(sid, hdrs)
    h.conn.reset_stream(sid, 8)
    msg = request_bytes(id="half", mainuid="c", seconds=0)
    sid = h.conn.get_next_available_stream_id()
    h.conn.send_headers(sid, hdrs)
    h.conn.send_data(sid, b"\x00" + struct.pack("!I", len(msg)) + msg[:5])
    h.conn.reset_stream(sid, 8)
    sid = h.conn.get_next_available_stream_id()
    spent = request_bytes(id="spent", mainuid="c", seconds=0)
    h.conn.send_headers(sid, hdrs + [("grpc-timeout", "1n")])
    h.conn.send_data(sid, b"\x00" + struct.pack("!I", len(spent)) + spent, end_stream=True)
    h.flush()
    time.sleep(0.2)
    # Then a normal call, which must still be answered.
    after = request_bytes(id="after", mainuid="c", seconds=0)
    t = RawH2().call(b"\x00" + struct.pack("!I", len(after)) + after)
    assert t.get("grpc-status") == "0"
    h.sock.close()

    # Every delivery the server announced reached the client, once; the
    # half-sent message was never delivered.
    got = []
    ws.sock.settimeout(2)
    while not got or got[-1] != "after":
        got.append(_record_id(ws.recv_message()[1]))
    time.sleep(0.3)
    announced = server.stdout().count("Sending notifjcation to user c : \n")
    ws.send_text('{"_id":"end"}')
    while got[-1] != "end":
        got.append(_record_id(ws.recv_message()[1]))
    got.pop()
    assert len(got) == len(set(got)) == announced
    assert "half" not in got
    assert server.stderr() == ""
    assert server.proc.poll() is None
    still_serving(server, "c2")


def _record_id(payload):
    text = payload.decode()
    assert text.startswith('{"_id":"'), text
    return text[len('{"_id":"'):text.index('"', len('{"_id":"'))]


PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
SETTINGS = struct.pack("!I", 0)[1:] + b"\x04\x00" + struct.pack("!I", 0)  # empty SETTINGS frame


def frame(length, type_, flags, stream, payload=b""):
    return struct.pack("!I", length)[1:] + bytes([type_, flags]) + struct.pack("!I", stream) + payload


# Each of these ends the connection (with a GOAWAY or without a word) and
# reaches no call.
HOSTILE = [
    ("garbage instead of the preface", os.urandom(4096)),
    ("preface then garbage", PREFACE + SETTINGS + bytes(range(256)) * 8),
    ("DATA frame far over the frame size", PREFACE + SETTINGS + frame(1 << 20, 0, 0, 1) + b"\x00" * 65536),
    ("HEADERS that do not decode", PREFACE + SETTINGS + frame(16, 1, 4, 1, b"\xff" * 16)),
    ("frame header cut short", PREFACE + SETTINGS + b"\x00\x00\x10\x01"),
    ("SETTINGS with a bad length", PREFACE + frame(5, 4, 0, 0, b"\x00" * 5)),
    ("HEADERS on stream 0", PREFACE + SETTINGS + frame(1, 1, 4, 0, b"\x82")),
    ("WINDOW_UPDATE overflowing the window", PREFACE + SETTINGS + frame(4, 8, 0, 0, struct.pack("!I", 0x7FFFFFFF)) * 2),
]


@pytest.mark.parametrize("name,data", HOSTILE, ids=[h[0] for h in HOSTILE])
def test_hostile_http2_input(server, name, data):
    s = socket.create_connection(("127.0.0.1", GRPC_PORT))
    try:
        s.sendall(data)
    except (BrokenPipeError, ConnectionResetError):
        pass
    if name == "frame header cut short":
        s.shutdown(socket.SHUT_WR)
    got, closed = read_until_closed(s)
    s.close()
    assert closed, f"{name}: the server kept the connection"
    assert b"grpc-status" not in got
    assert server.proc.poll() is None
    assert "Sending notifjcation" not in server.stdout()
    still_serving(server, "h2")


@pytest.mark.parametrize("ends", [False, True], ids=["never ending", "ending over the limit"])
def test_header_block_over_the_limit_ends_the_connection(server, ends):
    # Whole fields of 16,000 bytes each (literals, never indexed), one per
    # frame, so that every frame stays within the default frame size.
    h = RawH2()
    h.events(lambda e: isinstance(e, h2.events.SettingsAcknowledged), timeout=1)
    field = b"\x10\x03big" + b"\x7f\x81\x7c" + b"v" * 16000
    limit = 16 * 1024 * 1024
    pieces = limit // len(field) + 2 if ends else 64 * 1024 * 1024 // len(field)
    sent = 0
    try:
        for i in range(pieces):
            last = ends and i == pieces - 1
            h.sock.sendall(frame(len(field), 1 if i == 0 else 9, 4 if last else 0, 1, field))
            sent += len(field)
    except (BrokenPipeError, ConnectionResetError):
        pass
    got, closed = read_until_closed(h.sock)
    assert closed
    # The server stopped taking bytes soon after the limit, and answered nothing.
    assert sent < limit + 8 * 1024 * 1024
    assert b"grpc-status" not in got
    assert server.proc.poll() is None
    still_serving(server, "big")


def test_client_vanishes_during_the_handshake(server):
    upgrade = ("GET /ws/{} HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
               "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
    cases = [
        ("v1", upgrade.format("v1")[:40].encode(), "close"),   # half a request head
        ("v2", upgrade.format("v2").encode(), "reset"),         # whole request, then a reset at once
        ("v3", upgrade.format("v3").encode(), "close"),         # whole request, gone before the answer
    ]
    for user, data, how in cases:
        s = socket.create_connection(("127.0.0.1", HTTP_PORT))
        s.sendall(data)
        if how == "reset":
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
    # Whoever got as far as connecting is gone again.
    time.sleep(0.5)
    out = server.stdout()
    for user in ("v2", "v3"):
        assert out.count(f"User {user} connected\n") == out.count(f"user {user} Disconnected\n")
    assert "v1" not in out
    # No stale entry is left: deliveries to them find no connection to fail on.
    with relay_channel() as ch:
        for user in ("v1", "v2", "v3"):
            assert ch.unary_unary(METHOD)(request_bytes(id="late", mainuid=user), timeout=10) == b""
    time.sleep(0.2)
    assert not any("Error sending notifncation" in m for m in server.log_messages())
    assert server.proc.poll() is None
    still_serving(server, "v3")


CYCLES = 400  # per churning thread


def test_connect_disconnect_flood_while_delivering(server):
    users = [f"f{i}" for i in range(8)]
    stop = threading.Event()
    failures = []

    def churn(seed):
        rnd = random.Random(seed)
        for _ in range(CYCLES):
            try:
                c = RawWs(f"/ws/{rnd.choice(users)}")
                way = rnd.randrange(3)
                if way == 0:  # a clean close
                    c.send(8, struct.pack("!H", 1000))
                    c.closed(timeout=2)
                elif way == 1:  # an echo, then gone
                    c.send_text('{"_id":"e"}')
                    c.recv_frame()
                else:  # a reset
                    c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                c.close()
            except Exception as e:  # noqa: BLE001 - reported below
                failures.append(repr(e))

    def deliver():
        with relay_channel() as ch:
            method = ch.unary_unary(METHOD)
            i = 0
            while not stop.is_set():
                try:
                    assert method(request_bytes(id=f"d{i}", mainuid=users[i % len(users)], seconds=0), timeout=10) == b""
                except Exception as e:  # noqa: BLE001 - reported below
                    failures.append(repr(e))
                i += 1

    churners = [threading.Thread(target=churn, args=(k,)) for k in range(4)]
    deliverers = [threading.Thread(target=deliver) for _ in range(2)]
    for t in churners + deliverers:
        t.start()
    for t in churners:
        t.join(120)
    delivered_meanwhile = server.stdout().count("Sending notifjcation")
    stop.set()
    for t in deliverers:
        t.join(30)
    assert not failures, failures[:5]
    # A client that resets right after the 101 may be gone before the server
    # has begun to serve its connection: wait for the last lines.
    wait_for(lambda: server.stdout().count(" connected\n") >= 4 * CYCLES, what="every connection served")
    assert server.stdout().count(" connected\n") == 4 * CYCLES
    assert delivered_meanwhile >= 100, delivered_meanwhile

    # Every connection has gone away, and the registry with it: deliveries
    # now fail nowhere, and each user can connect again and be reached.
    wait_for(lambda: server.stdout().count(" Disconnected\n") == 4 * CYCLES, timeout=15, what="all disconnected")
    failed_before = sum("Error sending notifncation" in m for m in server.log_messages())
    with relay_channel() as ch:
        for user in users:
            assert ch.unary_unary(METHOD)(request_bytes(id="after", mainuid=user), timeout=10) == b""
    time.sleep(0.2)
    assert sum("Error sending notifncation" in m for m in server.log_messages()) == failed_before
    for user in users:
        still_serving(server, user)


GRPC_HEADERS = [(":method", "POST"), (":scheme", "http"), (":path", METHOD), (":authority", "x"),
                ("content-type", "application/grpc"), ("te", "trailers")]


def test_announced_messages_hold_nothing_until_they_arrive(server):
    # Streams on one connection, each sending only the 5-byte prefix of a
    # message: 256 of 4 MiB, then ever smaller ones, announcing more than the
    # server would ever hold for all callers together. Nothing has arrived,
    # so nothing is held, and other callers' calls go on being served.
    h = RawH2()
    sizes = [4 << 20] * 256 + [1 << k for k in range(21, 2, -1) for _ in range(2)]
    for size in sizes:
        sid = h.conn.get_next_available_stream_id()
        h.conn.send_headers(sid, GRPC_HEADERS)
        h.conn.send_data(sid, b"\x00" + struct.pack("!I", size))
    h.flush()
    time.sleep(0.3)
    for i in range(3):
        msg = request_bytes(id=f"other-{i}", mainuid="nobody", seconds=0)
        t = RawH2().call(b"\x00" + struct.pack("!I", len(msg)) + msg)
        assert t.get("grpc-status") == "0", t
    h.sock.close()
    still_serving(server, "after")


def _rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def _frame(kind, flags, sid, payload):
    return struct.pack("!I", len(payload))[1:] + bytes([kind, flags]) + struct.pack("!I", sid) + payload


def _literal(index, value):
    """An HPACK literal without indexing, its name from the static table."""
    value = value.encode()
    return bytes([index]) + bytes([len(value)]) + value


@pytest.mark.skipif("ASAN_OPTIONS" in os.environ, reason="the sanitizer's quarantine holds freed memory")
def test_caller_that_never_reads_its_replies_is_held_back(server):
    # A caller pours calls in and never reads a reply. Once the replies back
    # up, the server reads no more from it: its memory stays bounded, and
    # other callers are served meanwhile.
    sock = connect_tcp(GRPC_PORT, recv_buffer=4096)
    sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + _frame(4, 0, 0, b""))
    # The server's SETTINGS and its larger connection window come first;
    # nothing is read after them.
    got = b""
    sock.settimeout(5)
    while b"\x00\x00\x04\x08" not in got:  # a WINDOW_UPDATE frame's head
        got += sock.recv(65536)
    # One header block that needs no HPACK state: :method POST, :scheme
    # http, then :path, :authority and content-type as literals.
    block = b"\x83\x86" + _literal(4, METHOD) + _literal(1, "x") + b"\x0f\x10" + bytes([16]) + b"application/grpc"
    msg = request_bytes(mainuid="nobody", details=b"x" * 20)
    body = b"\x00" + struct.pack("!I", len(msg)) + msg
    before = _rss_kib(server.proc.pid)
    sock.setblocking(False)
    pending = b""
    sid = 1
    stalled_since = None
    while sid < 2 * 400000:
        if len(pending) < 65536:
            batch = []
            for _ in range(500):
                batch.append(_frame(1, 4, sid, block) + _frame(0, 1, sid, body))
                sid += 2
            pending += b"".join(batch)
        try:
            n = sock.send(pending)
            pending = pending[n:]
            stalled_since = None
        except BlockingIOError:
            stalled_since = stalled_since or time.monotonic()
            if time.monotonic() - stalled_since > 1.0:
                break  # the server has stopped reading
            time.sleep(0.01)
    grown = _rss_kib(server.proc.pid) - before
    assert stalled_since is not None, f"the server read all {sid // 2} calls"
    if not SANITIZED:
        assert grown < 64 * 1024, f"RSS grew by {grown} KiB after {sid // 2} calls"
    still_serving(server, "other")
    sock.close()
