"""The operations port (metrics and health), the drain on SIGTERM/SIGINT and
the messages to a service manager."""

import os
import subprocess
import signal
import socket
import struct
import tempfile
import time

import grpc
import hpack
import pytest
from prometheus_client.parser import text_string_to_metric_families

from relay import (BINARY, GRPC_PORT, HTTP_PORT, METHOD, RawH2, RawWs, close_code, http_exchange, port_open,
                   read_messages_fast, record, request_bytes, wait_for)
from relay import relay_channel

METRICS_PORT = 9464
OPS = {"METRICS_ADDR": f"127.0.0.1:{METRICS_PORT}"}
# The operations port opens after the banner: servers started with it wait for it too.
WITH_OPS = (HTTP_PORT, METRICS_PORT)


def ops_request(raw, timeout=3.0):
    """Sends raw bytes to the operations port; returns what came back until it closed."""
    with socket.create_connection(("127.0.0.1", METRICS_PORT)) as s:
        s.settimeout(timeout)
        s.sendall(raw)
        got = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
        except socket.timeout:
            pass
        return got


def get(path, method="GET"):
    """(status, headers, body) of one request that closes the connection."""
    raw = ops_request(f"{method} {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    headers = dict(line.split(": ", 1) for line in lines[1:])
    return int(lines[0].split()[1]), headers, body.decode()


def samples():
    """Every sample of a scrape, parsed by the Prometheus client's own parser:
    {(name, ((label, value), ...)): value}."""
    status, headers, body = get("/metrics")
    assert status == 200
    assert headers["Content-Type"] == "text/plain; version=0.0.4; charset=utf-8"
    out = {}
    for family in text_string_to_metric_families(body):
        for s in family.samples:
            out[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return out


def value(all_samples, name, **labels):
    return all_samples[(name, tuple(sorted(labels.items())))]


def test_metrics_follow_what_happened(server_factory):
    server = server_factory({**OPS, "WS_READ_LIMIT": "100"}, wait_ports=WITH_OPS)
    before = samples()
    assert value(before, "notify_relay_build_info", version="0.1.0") == 1
    assert value(before, "notify_relay_ws_connections") == 0

    a, b, c = RawWs("/ws/a"), RawWs("/ws/b"), RawWs("/ws/c")
    # A connection is registered just after its line is printed.
    mid = wait_for(lambda: (lambda s: s if value(s, "notify_relay_registered_users") == 3 else None)(samples()),
                   what="three registered users")
    assert value(mid, "notify_relay_ws_connections") == 3
    assert value(mid, "notify_relay_ws_connections_opened_total") == 3

    channel = relay_channel()
    send = channel.unary_unary(METHOD)
    for _ in range(3):
        send(request_bytes(mainuid="a", details="hi"), timeout=10)
        a.recv_message()
    for _ in range(2):
        send(request_bytes(mainuid="nobody"), timeout=10)
    with pytest.raises(grpc.RpcError):
        channel.unary_unary("/NotificationGrpcService/Other")(b"", timeout=10)
    for _ in range(4):
        b.send_text('{"_id":"x"}')
        b.recv_message()
    assert http_exchange(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")[0].startswith(b"HTTP/1.1 404 ")

    a.send(8, struct.pack("!H", 1000))  # a closes
    b.send_text("x" * 200)  # over the read limit
    c.send(1, b"{}", mask=False)  # unmasked: a protocol violation
    wait_for(lambda: server.stdout().count("Disconnected") == 3, what="three disconnects")
    channel.close()

    # Each connection is counted as closed just after its last line.
    def all_gone():
        s = samples()
        gauges = ("notify_relay_grpc_connections", "notify_relay_ws_connections", "notify_relay_registered_users")
        return s if all(value(s, g) == 0 for g in gauges) else None

    after = wait_for(all_gone, what="every connection's end")
    expected = {
        ("notify_relay_ws_connections", ()): 0,
        ("notify_relay_registered_users", ()): 0,
        ("notify_relay_ws_connections_opened_total", ()): 3,
        ("notify_relay_ws_connections_closed_total", (("reason", "client"),)): 1,
        ("notify_relay_ws_connections_closed_total", (("reason", "read_limit"),)): 1,
        ("notify_relay_ws_connections_closed_total", (("reason", "error"),)): 1,
        ("notify_relay_ws_connections_closed_total", (("reason", "write_timeout"),)): 0,
        ("notify_relay_ws_connections_closed_total", (("reason", "shutdown"),)): 0,
        ("notify_relay_notifications_total", (("result", "delivered"),)): 3,
        ("notify_relay_notifications_total", (("result", "not_connected"),)): 2,
        ("notify_relay_notifications_total", (("result", "write_failed"),)): 0,
        ("notify_relay_grpc_calls_total", (("code", "0"),)): 5,
        ("notify_relay_grpc_calls_total", (("code", "12"),)): 1,
        ("notify_relay_echoes_total", ()): 4,
        ("notify_relay_http_answers_total", (("status", "101"),)): 3,
        ("notify_relay_http_answers_total", (("status", "404"),)): 1,
        ("notify_relay_grpc_connections_opened_total", ()): 1,
        ("notify_relay_accept_backoffs_total", (("port", "8088"),)): 0,
        ("notify_relay_delivery_duration_seconds_count", ()): 3,
        ("notify_relay_delivery_duration_seconds_bucket", (("le", "+Inf"),)): 3,
    }
    assert {k: after[k] for k in expected} == expected
    assert 0 < after[("notify_relay_delivery_duration_seconds_sum", ())] < 10
    assert 1 << 20 < value(after, "process_resident_memory_bytes") < 1 << 30
    assert abs(value(after, "process_start_time_seconds") - time.time()) < 120
    assert 3 <= value(after, "process_open_fds") < value(after, "process_max_fds")
    assert 0 <= value(after, "process_cpu_seconds_total") < time.time() - value(after, "process_start_time_seconds") + 1
    # No user id ever becomes a label.
    assert not any(v in ("a", "b", "c", "nobody") for _, labels in after for _, v in labels)


def test_health_answers_and_bad_input(server_factory):
    server_factory(OPS, wait_ports=WITH_OPS)
    status, _, body = get("/livez")
    assert (status, body) == (200, "ok")
    assert get("/readyz")[0::2] == (200, "ok")
    assert get("/readyz?verbose")[0::2] == (200, "[+]grpc-listener ok\n[+]http-listener ok\n[+]not-draining ok\n"
                                               "readyz check passed\n")
    cases = [
        (b"GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404),
        (b"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 405),
        (b"GET /metrics HTTP/1.1\r\nHost: x\r\nX: " + b"a" * 9000 + b"\r\n\r\n", 431),
        (b"GET /livez HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 400),
        (b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + b"\x00" * 40, 400),
        (b"GET /livez HTTP/1.1\r\nHost: x\r\n", 408),  # never finished
    ]
    for raw, status in cases:
        got = ops_request(raw, timeout=15)
        assert got.startswith(f"HTTP/1.1 {status} ".encode()), (raw[:40], got[:60])
    # HEAD: the head alone; keep-alive: both requests answered on one connection.
    got = ops_request(b"HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\nGET /livez HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    head, _, rest = got.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 ") and b"Content-Length: " in head
    assert rest.startswith(b"HTTP/1.1 200 ") and rest.endswith(b"\r\n\r\nok")
    # The WebSocket port answers as it always has.
    assert http_exchange(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")[0].startswith(b"HTTP/1.1 404 ")


def test_many_connections_on_the_operations_port_are_bounded(server_factory):
    server_factory(OPS, wait_ports=WITH_OPS)
    idle = [socket.create_connection(("127.0.0.1", METRICS_PORT)) for _ in range(100)]
    try:
        # Those past the bound are closed at once; the others wait for a request.
        closed = set()

        def newly_closed():
            for i, s in enumerate(idle):
                if i in closed:
                    continue
                s.setblocking(False)
                try:
                    if s.recv(1) == b"":
                        closed.add(i)
                except BlockingIOError:
                    pass
                except ConnectionResetError:
                    closed.add(i)
            return len(closed) >= 100 - 64

        wait_for(newly_closed, timeout=10, what="the connections past the bound closed")
        time.sleep(0.2)
        newly_closed()
        # The connection the harness opened to see the port open may not have
        # been seen to end yet: it can take one place.
        assert len(closed) in (100 - 64, 100 - 63)
    finally:
        for s in idle:
            s.close()
    # Once the server has seen them go, it serves again.
    def served():
        try:
            return get("/livez")[0] == 200
        except (ConnectionResetError, IndexError, ValueError):
            return False  # still refused: closed as it came

    assert wait_for(served, what="the port served again")


def test_half_sent_requests_never_shut_out_a_probe(server_factory):
    # Every place taken by a request that never ends: a probe still gets its
    # answer (the oldest unfinished request gives way), and an unfinished
    # head is answered 408 within its bound of 2 s, not the 10 s an idle
    # connection may wait.
    server_factory(OPS, wait_ports=WITH_OPS)
    attackers = []
    try:
        for _ in range(2):  # the first round's places are taken again by the second
            for _ in range(64):
                s = socket.create_connection(("127.0.0.1", METRICS_PORT))
                s.sendall(b"GET /livez HTTP/1.1\r\nHost: x\r\n")
                attackers.append(s)
            for _ in range(3):
                assert get("/livez")[0::2] == (200, "ok")
                assert get("/metrics")[0] == 200
        started = time.monotonic()
        got = ops_request(b"GET /livez HTTP/1.1\r\nHost: x\r\n", timeout=15)
        assert got.startswith(b"HTTP/1.1 408 ")
        assert 1.5 < time.monotonic() - started < 5
    finally:
        for s in attackers:
            s.close()


def grpc_call_begun(h2c, mainuid, details):
    """Starts a call whose message is cut after its first bytes; returns the
    stream id and the rest."""
    msg = request_bytes(mainuid=mainuid, details=details)
    body = b"\x00" + struct.pack("!I", len(msg)) + msg
    sid = h2c.conn.get_next_available_stream_id()
    h2c.conn.send_headers(sid, [(":method", "POST"), (":scheme", "http"), (":path", METHOD), (":authority", "x"),
                                ("content-type", "application/grpc"), ("te", "trailers")])
    h2c.conn.send_data(sid, body[:3])
    h2c.flush()
    return sid, body[3:]


def read_frames(sock, timeout=5):
    """HTTP/2 frames (type, flags, stream, payload) until the peer closes
    ("closed" last) or the time runs out."""
    sock.settimeout(timeout)
    data = b""
    closed = False
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                closed = True
                break
            data += chunk
    except (socket.timeout, ConnectionResetError):
        pass
    frames = []
    while len(data) >= 9:
        n = int.from_bytes(data[:3], "big")
        frames.append((data[3], data[4], struct.unpack("!I", data[5:9])[0] & 0x7FFFFFFF, data[9 : 9 + n]))
        data = data[9 + n :]
    return frames + (["closed"] if closed else [])


def test_drain(server_factory):
    server = server_factory({**OPS, "SHUTDOWN_DRAIN_MS": "20000"}, wait_ports=WITH_OPS)
    a = RawWs("/ws/a")
    server.wait_stdout("User a connected\n")
    h2c = RawH2()
    sid, rest = grpc_call_begun(h2c, "a", "late")
    wait_for(lambda: value(samples(), "notify_relay_grpc_connections") == 1, what="the gRPC connection")

    started = time.monotonic()
    server.proc.send_signal(signal.SIGTERM)
    server.wait_log("drain: SIGTERM received: listeners closed, asking 2 connections to end within 20000 ms")
    assert get("/readyz?verbose")[0::2] == (503, "[-]grpc-listener failed\n[-]http-listener failed\n"
                                                 "[-]not-draining failed\nreadyz check failed\n")
    assert get("/livez")[0] == 200
    assert not port_open(HTTP_PORT) and not port_open(GRPC_PORT)

    # The WebSocket client is asked to go.
    fin, opcode, payload = a.recv_frame()
    assert (opcode, close_code(payload), payload[2:]) == (8, 1001, b"server shutting down")

    # The gRPC call in flight finishes (its last bytes sent as a bare DATA
    # frame: the client library stops sending once it has read a GOAWAY) and
    # is answered OK; its delivery meets a closing connection and is logged
    # as a failed write. The first GOAWAY refuses no stream; this client
    # never answers the PING behind it, so a second later the second one
    # names the last stream. Then the server ends the connection.
    h2c.sock.sendall(struct.pack("!I", len(rest))[1:] + bytes([0, 1]) + struct.pack("!I", sid) + rest)
    frames = read_frames(h2c.sock)
    goaway = [struct.unpack("!II", f[3][:8]) for f in frames if f[0] == 7]
    assert goaway == [(0x7FFFFFFF, 0), (sid, 0)]  # last stream, NO_ERROR
    assert [f[3] for f in frames if f[0] == 6 and not f[1] & 1] == [b"drain\0\0\1"]  # the PING
    decoder = hpack.Decoder()
    headers = [dict(decoder.decode(f[3])) for f in frames if f[0] == 1]
    assert [h.get(":status") for h in headers] == ["200", None]
    assert headers[1]["grpc-status"] == "0"
    assert frames[-1] == "closed"
    server.wait_log("Error sending notifncation to websocket server: websocket: close sent")

    # The client answers the close; the process then ends at once, status 0.
    a.send(8, struct.pack("!H", 1001))
    assert server.wait_exit(10) == 0
    assert time.monotonic() - started < 10
    assert "user a Disconnected\n" in server.stdout()
    assert server.log_messages()[-1].startswith("drain: ended after ")
    assert server.log_messages()[-1].endswith(" ms, 0 connections closed by force")


def test_drain_lets_a_delivery_in_flight_finish(server_factory):
    # A client that does not read: the record waits in its send queue when
    # the drain begins; the close frame goes out behind it, the record whole.
    server = server_factory({**OPS, "SHUTDOWN_DRAIN_MS": "60000"}, wait_ports=WITH_OPS)
    slow = RawWs("/ws/slow", recv_buffer=4096)
    server.wait_stdout("User slow connected\n")
    # Through a 4 KiB window the socket takes a few KiB at a time: most of
    # the record is still queued when the drain begins (and reading it takes
    # seconds).
    details = "x" * (300 << 10)
    with relay_channel() as ch:
        assert ch.unary_unary(METHOD)(request_bytes(mainuid="slow", details=details), timeout=10) == b""
    server.proc.send_signal(signal.SIGTERM)
    server.wait_log("drain: SIGTERM received")
    slow.sock.settimeout(30)
    frames = read_messages_fast(slow.sock, 2)
    assert frames[0][0] == 1 and frames[0][1].count(b"x") == len(details)
    assert (frames[1][0], close_code(frames[1][1])) == (8, 1001)
    slow.send(8, struct.pack("!H", 1001))
    assert server.wait_exit(10) == 0
    assert server.log_messages()[-1].endswith(" ms, 0 connections closed by force")
    assert "Error sending" not in server.stderr()


@pytest.mark.parametrize("how", ["drain time", "second signal"])
def test_drain_ends_with_clients_that_stay(server_factory, how):
    limit = "700" if how == "drain time" else "60000"
    server = server_factory({**OPS, "SHUTDOWN_DRAIN_MS": limit}, wait_ports=WITH_OPS)
    stubborn = [RawWs(f"/ws/s{i}") for i in range(3)]
    server.wait_stdout("User s2 connected\n")
    started = time.monotonic()
    server.proc.send_signal(signal.SIGINT)
    server.wait_log("drain: SIGINT received")
    if how == "second signal":
        server.proc.send_signal(signal.SIGTERM)
    assert server.wait_exit(10) == 0
    if how == "drain time":
        assert time.monotonic() - started >= 0.7
    assert server.log_messages()[-1].endswith(" ms, 3 connections closed by force")
    for s in stubborn:
        assert s.closed()
    assert server.stdout().count("Disconnected") == 3


def test_without_a_drain_time_signals_end_the_process_as_before(server_factory):
    server = server_factory(OPS, wait_ports=WITH_OPS)
    client = RawWs("/ws/a")
    server.wait_stdout("User a connected\n")
    server.proc.send_signal(signal.SIGTERM)
    assert server.wait_exit(5) == -signal.SIGTERM
    assert server.stderr() == ""
    assert client.closed()


def test_service_manager_messages(server_factory):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "notify")
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        sock.bind(path)
        sock.settimeout(5)
        server = server_factory({**OPS, "NOTIFY_SOCKET": path, "SHUTDOWN_DRAIN_MS": "5000",
                                 "WATCHDOG_USEC": "200000"}, wait_ports=())

        def next_message():
            return sock.recv(4096).decode()

        first = next_message()
        assert first == "READY=1"
        # Ready means every listener accepts.
        assert port_open(HTTP_PORT) and port_open(GRPC_PORT) and port_open(METRICS_PORT)
        seen = [next_message() for _ in range(6)]
        assert "WATCHDOG=1" in seen
        assert any(m.startswith("STATUS=0 WebSocket connections, ") for m in seen)
        server.proc.send_signal(signal.SIGTERM)
        while next_message() != "STOPPING=1":
            pass
        assert server.wait_exit(10) == 0
        sock.close()


def test_a_service_manager_that_does_not_read_never_stalls_the_relay(server_factory):
    # Its socket fills within milliseconds (a watchdog ping every 1 ms);
    # messages that find no room are dropped and counted, and every event
    # loop goes on serving.
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "notify")
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1)
        sock.bind(path)
        server = server_factory({**OPS, "NOTIFY_SOCKET": path, "WATCHDOG_USEC": "2000"}, wait_ports=WITH_OPS)
        client = RawWs("/ws/a")
        server.wait_stdout("User a connected\n")
        wait_for(lambda: value(samples(), "notify_relay_service_messages_dropped_total") >= 10,
                 what="messages dropped")
        for i in range(3):
            client.send_text('{"_id":"%d"}' % i)
            assert client.recv_message()[1].startswith(b'{"_id":"%d"' % i)
        assert get("/livez")[0] == 200
        sock.close()


def test_unit_file():
    """The shipped systemd unit passes systemd's own checker without a
    warning (against the binary under test), and its settings fit together."""
    unit_path = os.path.join(os.path.dirname(__file__), "../../deploy/notify-relay.service")
    with open(unit_path) as f:
        unit = f.read()
    settings = {}
    for line in unit.splitlines():
        if "=" in line and not line.startswith("#"):
            key, val = line.split("=", 1)
            settings.setdefault(key, []).append(val)
    assert settings["Type"] == ["notify"]
    drain_ms = int(next(v for v in settings["Environment"] if v.startswith("SHUTDOWN_DRAIN_MS=")).split("=")[1])
    assert int(settings["TimeoutStopSec"][0].rstrip("s")) * 1000 > drain_ms
    assert int(settings["LimitNOFILE"][0]) >= 65536
    assert settings["RestrictAddressFamilies"] == ["AF_INET AF_INET6 AF_UNIX"]
    for key in ("NoNewPrivileges", "PrivateTmp", "DynamicUser"):
        assert settings[key] == ["yes"], key
    assert settings["ProtectSystem"] == ["strict"]
    assert settings["Restart"] == ["on-failure"]
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "notify-relay.service")
        with open(path, "w") as f:
            f.write(unit.replace("ExecStart=/usr/local/bin/notify-relay", "ExecStart=" + os.path.abspath(BINARY)))
        check = subprocess.run(["systemd-analyze", "verify", path], capture_output=True, text=True)
        assert (check.returncode, check.stdout + check.stderr) == (0, "")


def test_echoes_sent_together_are_each_counted(server_factory):
    server_factory(OPS, wait_ports=WITH_OPS)
    c = RawWs("/ws/burst")
    c.sock.sendall(b"".join(RawWs.frame(1, b'{"_id":"e%d"}' % i) for i in range(5)))
    assert [c.recv_message()[1].decode() for _ in range(5)] == [record(id=f"e{i}") for i in range(5)]
    wait_for(lambda: value(samples(), "notify_relay_echoes_total") == 5, what="five echoes counted")
