"""What a call answered OK comes to: every record reaches its client whole and
in call order, or is logged and counted as a failed write; never counted as
delivered when it was not. Closes that end a connection go out behind what
was queued before them."""

import signal
import struct
import threading
import time

import grpc
import jwt
import pytest

from relay import METHOD, RawWs, close_code, relay_channel, request_bytes, wait_for
from test_operations import OPS, WITH_OPS, samples, value

SECRET = "reliability-test-key"
FAILED = "Error sending notifncation to websocket server: "


def outcomes():
    s = samples()
    return {r: value(s, "notify_relay_notifications_total", result=r) for r in ("delivered", "write_failed")}


def not_connected():
    return value(samples(), "notify_relay_notifications_total", result="not_connected")


def ids_of(messages):
    out = []
    for opcode, payload in messages:
        assert opcode == 1
        out.append(payload.split(b'"_id":"', 1)[1].split(b'"', 1)[0].decode())
    return out


def read_until_close(ws, timeout=30):
    """Every message up to the close frame: (records, close payload). A close
    frame between a record's frames fails (its opcode is not a continuation)."""
    ws.sock.settimeout(timeout)
    records = []
    while True:
        opcode, payload, _ = ws.recv_message()
        if opcode == 8:
            return records, payload
        records.append((opcode, payload))


@pytest.mark.parametrize("how", ["drain", "token expiry"])
def test_the_close_goes_behind_every_queued_record(server_factory, how):
    # A client that does not read while 60 records of 100 KiB are sent to
    # it: more than the socket buffers hold (4 MiB at most here), so that
    # megabytes wait in the relay's send queue. Then the drain (or the
    # token's end) sends its close. The client then reads: each record it
    # gets is whole, in call order, and the close comes after the last one;
    # the metrics count exactly those as delivered, and any other as a
    # failed write with its line.
    # The write bound is no part of this (a slow machine may take seconds
    # for the calls while nothing is read).
    env = {**OPS, "WS_SEND_QUEUE_BYTES": str(16 << 20), "WS_WRITE_TIMEOUT_MS": "60000"}
    path = "/ws/slow"
    expires = None
    if how == "drain":
        env["SHUTDOWN_DRAIN_MS"] = "60000"
    else:
        env.update({"WS_AUTH_SECRET": SECRET, "WS_AUTH_LEEWAY_S": "0"})
        expires = int(time.time()) + 3
        path += "?token=" + jwt.encode({"sub": "slow", "exp": expires}, SECRET, algorithm="HS256")
    server = server_factory(env, wait_ports=WITH_OPS)
    slow = RawWs(path)
    server.wait_stdout("User slow connected\n")
    calls = 60
    with relay_channel() as ch:
        call = ch.unary_unary(METHOD)
        for i in range(calls):
            assert call(request_bytes(id=f"r{i}", mainuid="slow", details="x" * (100 << 10)), timeout=10) == b""
    if how == "drain":
        server.proc.send_signal(signal.SIGTERM)
        server.wait_log("drain: SIGTERM received")
        want_code = 1001
    else:
        # Past the token's end (whole seconds on the relay's clock), with the
        # records still queued.
        time.sleep(max(0.0, expires - time.time()) + 0.2)
        want_code = 1008
    records, close = read_until_close(slow)
    assert close_code(close) == want_code
    got = ids_of(records)
    assert got == [f"r{i}" for i in range(len(got))]  # in call order, none doubled
    assert all(p.count(b"x") == 100 << 10 for _, p in records)  # whole
    wait_for(lambda: sum(outcomes().values()) == calls, what="every call's outcome")
    counts = outcomes()
    assert counts["delivered"] == len(got)
    failed_lines = [m for m in server.log_messages() if m.startswith(FAILED)]
    assert len(failed_lines) == counts["write_failed"]
    if how == "drain":
        # A long drain time: everything arrives.
        assert len(got) == calls and not failed_lines
    slow.send(8, struct.pack("!H", want_code))
    if how == "drain":
        assert server.wait_exit(10) == 0
    else:
        server.wait_stdout("user slow Disconnected\n")


def test_a_queued_record_that_fails_later_is_logged_and_counted(server_factory):
    # A client that never reads: what the socket does not take waits in the
    # queue until the write bound passes. Each such record is a failed write,
    # with its line, and none of them is counted as delivered.
    server = server_factory({**OPS, "WS_WRITE_TIMEOUT_MS": "1000", "WS_SEND_QUEUE_BYTES": str(16 << 20)},
                            wait_ports=WITH_OPS)
    stuck = RawWs("/ws/stuck", recv_buffer=4096)
    server.wait_stdout("User stuck connected\n")
    calls = 6  # more than the socket buffers hold (up to 4 MiB)
    with relay_channel() as ch:
        call = ch.unary_unary(METHOD)
        for i in range(calls):
            # A sanitizer build takes seconds for a call of 1 MiB: the
            # deadline is no part of this.
            assert call(request_bytes(id=f"r{i}", mainuid="stuck", details="x" * (1 << 20)), timeout=60) == b""
    server.wait_stdout("user stuck Disconnected\n", timeout=10)
    # On a slow machine the bound can pass before the last calls: those find
    # the connection gone.
    wait_for(lambda: sum(outcomes().values()) + not_connected() == calls, what="every call's outcome")
    counts = outcomes()
    assert counts["write_failed"] >= 1
    failed_lines = [m for m in server.log_messages() if m.startswith(FAILED)]
    assert failed_lines == [FAILED + "write: i/o timeout"] * int(counts["write_failed"])
    assert value(samples(), "notify_relay_ws_connections_closed_total", reason="write_timeout") == 1


def test_records_for_one_user_keep_call_order_with_several_io_threads(server_factory):
    # Calls made one after another, while the client's own large echoes keep
    # its connection's writer busy, so that some records wait behind an echo
    # and others could go out at once: they arrive in call order.
    server = server_factory({"IO_THREADS": "2"})
    # A small window: the echoes' writes wait for the client often.
    ws = RawWs("/ws/u", recv_buffer=32 << 10)
    server.wait_stdout("User u connected\n")
    echo = ('{"_id":"echo","details":"' + "e" * 60000 + '"}').encode()
    stop = threading.Event()
    received = []

    def reader():
        ws.sock.settimeout(30)
        while True:
            opcode, payload, _ = ws.recv_message()
            if payload.startswith(b'{"_id":"done"'):
                return
            if not payload.startswith(b'{"_id":"echo"'):
                received.append(payload)

    def echoer():
        while not stop.is_set():
            ws.send(1, echo)

    threads = [threading.Thread(target=reader), threading.Thread(target=echoer)]
    for t in threads:
        t.start()
    calls = 1500
    # Two gRPC connections, taken in turn: the I/O threads take connections
    # in turn too, so calls come from the client's thread and the other.
    with relay_channel() as ch1, relay_channel() as ch2:
        call = [ch1.unary_unary(METHOD), ch2.unary_unary(METHOD)]
        for i in range(calls):
            assert call[i % 2](request_bytes(id=f"c{i}", mainuid="u"), timeout=10) == b""
        stop.set()
        threads[1].join()
        assert call[0](request_bytes(id="done", mainuid="u"), timeout=10) == b""
    threads[0].join()
    got = ids_of([(1, p) for p in received])
    assert got == [f"c{i}" for i in range(calls)]


def test_the_send_queues_of_all_connections_share_one_bound(server_factory):
    # Three clients that never read, 8 MiB for each: every connection's own
    # queue has room for it (64 MiB), but all of them together pass the
    # process-wide bound (4 MiB). A delivery that would pass it fails at once
    # and cuts that connection as a slow consumer; every call is answered.
    server = server_factory({**OPS, "WS_SEND_QUEUE_BYTES": str(64 << 20),
                             "WS_SEND_QUEUE_TOTAL_BYTES": str(4 << 20), "WS_WRITE_TIMEOUT_MS": "60000"},
                            wait_ports=WITH_OPS)
    stuck = [RawWs(f"/ws/s{i}") for i in range(3)]
    server.wait_stdout("User s2 connected\n")
    calls = 0
    with relay_channel() as ch:
        call = ch.unary_unary(METHOD)
        for _ in range(8):
            for i in range(3):
                assert call(request_bytes(mainuid=f"s{i}", details="x" * (1 << 20)), timeout=10) == b""
                calls += 1
    wait_for(lambda: value(samples(), "notify_relay_ws_connections_closed_total", reason="slow_consumer") >= 1,
             what="a connection cut by the shared bound")
    assert FAILED + "websocket: send queue full" in server.log_messages()
    for s in stuck:
        s.sock.close()
    # Calls that came after a cut connection had gone find nobody.
    wait_for(lambda: sum(outcomes().values()) + not_connected() == calls, what="every call's outcome")
