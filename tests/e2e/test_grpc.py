"""The gRPC side on port 8090 and the deliveries it makes."""

import os
import socket
import struct
import threading
import time

import grpc
import h2.events
import pytest

from relay import (GRPC_PORT, METHOD, RawH2, RawWs, read_until_closed, port_open, record, request_bytes, send_with_tool,
                   start_with_port_taken, varint, wait_for)
from relay import SANITIZED, read_messages_fast, relay_channel

WORKED = dict(id="a91", details="Ann & Bob liked <this>", mainuid="u42", targetid="p7", seconds=1700000000, nanos=5,
              user=("Ann", "ann.png"))
WORKED_RECORD = ('{"_id":"a91","details":"Ann \\u0026 Bob liked \\u003cthis\\u003e","mainuid":"u42","targetid":"p7",'
                 '"isreded":false,"createdAt":"2023-11-14T23:13:20+01:00","user":{"name":"Ann","avatar":"ann.png"}}\n')


@pytest.fixture
def channel(server):
    ch = relay_channel()
    yield ch
    ch.close()


def call(channel, payload, path=METHOD, **kw):
    return channel.unary_unary(path)(payload, timeout=10, **kw)


def error_of(fn):
    with pytest.raises(grpc.RpcError) as info:
        fn()
    return info.value.code().value[0], info.value.details()


def test_worked_example_with_python_client(server, channel):
    c = RawWs("/ws/u42")
    server.wait_stdout("User u42 connected\n")
    assert call(channel, request_bytes(**WORKED)) == b""
    opcode, payload, sizes = c.recv_message()
    assert (opcode, payload.decode(), sizes) == (1, WORKED_RECORD, [len(WORKED_RECORD.encode())])
    assert "Sending notifjcation to user u42 : Ann & Bob liked <this>\n" in server.stdout()
    assert server.stderr() == ""


def test_worked_example_with_cpp_client(server):
    c = RawWs("/ws/u42")
    server.wait_stdout("User u42 connected\n")
    out = send_with_tool("--id", "a91", "--details", "Ann & Bob liked <this>", "--mainuid", "u42", "--targetid", "p7",
                         "--seconds", "1700000000", "--nanos", "5", "--name", "Ann", "--avatar", "ann.png")
    assert out == "OK 0"
    assert c.recv_message()[1].decode() == WORKED_RECORD


def test_only_the_addressed_connection_gets_it(server, channel):
    alice, bob = RawWs("/ws/alice"), RawWs("/ws/bob")
    server.wait_stdout("User bob connected\n")
    for mainuid in ("Alice", "alice ", "nobody"):
        assert call(channel, request_bytes(id="x", mainuid=mainuid)) == b""
    assert call(channel, request_bytes(id="for-bob", mainuid="bob", seconds=0)) == b""
    assert bob.recv_message()[1].decode() == record(id="for-bob", mainuid="bob", createdAt="1970-01-01T01:00:00+01:00")
    # Nothing reached alice: the next thing she gets is her own echo.
    alice.send_text('{"_id":"echo"}')
    assert alice.recv_message()[1].decode() == record(id="echo")
    assert "Sending notifjcation to user nobody : \n" in server.stdout()
    assert server.stderr() == ""


def test_record_fields_from_the_request(server, channel):
    c = RawWs("/ws/r")
    server.wait_stdout("User r connected\n")
    # nanos are not carried: these two give the same record.
    call(channel, request_bytes(id="n", mainuid="r", seconds=1719835200, nanos=0, isreded=True, user=("", "")))
    call(channel, request_bytes(id="n", mainuid="r", seconds=1719835200, nanos=999999999, isreded=True, user=("", "")))
    first, second = c.recv_message()[1], c.recv_message()[1]
    assert first == second
    assert first.decode() == record(id="n", mainuid="r", isreded=True, createdAt="2024-07-01T14:00:00+02:00")
    # Absent createdAt and user: the epoch in local time and empty texts.
    call(channel, request_bytes(id="bare", mainuid="r", details='q"<\n>'))
    assert c.recv_message()[1].decode() == record(id="bare", mainuid="r", details='q\\"\\u003c\\n\\u003e',
                                                  createdAt="1970-01-01T01:00:00+01:00")
    assert 'Sending notifjcation to user r : q"<\n>\n' in server.stdout()


def test_year_out_of_range_sends_empty_message_and_logs(server, channel):
    c = RawWs("/ws/far")
    server.wait_stdout("User far connected\n")
    for seconds in (253402300800, -62167219201 - 7200, 2**63 - 1, -(2**63)):
        assert call(channel, request_bytes(id="f", mainuid="far", seconds=seconds)) == b""
        assert c.recv_frame() == (True, 1, b"")
    msgs = server.log_messages()
    assert msgs == ["Error sending notifncation to websocket server: json: cannot encode createdAt: year outside of range [0,9999]"] * 4
    # The connection is fine afterwards.
    call(channel, request_bytes(id="ok", mainuid="far", seconds=0))
    assert c.recv_message()[1].decode() == record(id="ok", mainuid="far", createdAt="1970-01-01T01:00:00+01:00")


def test_second_connection_replaces_the_first(server, channel):
    first = RawWs("/ws/twin")
    server.wait_stdout("User twin connected\n")
    second = RawWs("/ws/twin")
    wait_for(lambda: server.stdout().count("User twin connected\n") == 2)
    call(channel, request_bytes(id="1", mainuid="twin"))
    assert second.recv_message()[1].decode().startswith('{"_id":"1"')
    # The first is still read and echoed; then it ends, which removes the user.
    first.send_text('{"_id":"e"}')
    assert first.recv_message()[1].decode() == record(id="e")
    first.close()
    server.wait_stdout("user twin Disconnected\n")
    call(channel, request_bytes(id="2", mainuid="twin"))
    second.send_text('{"_id":"still here"}')
    assert second.recv_message()[1].decode() == record(id="still here")


def test_server_answers(server, channel):
    cases = [
        (lambda: call(channel, b"", path="/NotificationGrpcService/Ping"), (12, "unknown method Ping for service NotificationGrpcService")),
        (lambda: call(channel, b"", path="/Other/SendGrpcNotification"), (12, "unknown service Other")),
        (lambda: call(channel, b"", path="/a.b.Svc/x/Method"), (12, "unknown service a.b.Svc/x")),
        (lambda: call(channel, b"", path="/nomethod"), (12, 'malformed method name: "/nomethod"')),
        (lambda: call(channel, b"\x00" * 4194305), (8, "grpc: received message larger than max (4194305 vs. 4194304)")),
        (lambda: call(channel, request_bytes(mainuid="u"), compression=grpc.Compression.Gzip),
         (12, 'grpc: Decompressor is not installed for grpc-encoding "gzip"')),
        (lambda: call(channel, request_bytes(mainuid=b"\xff")), (13, "grpc: error unmarshalling request: string field contains invalid UTF-8")),
        (lambda: call(channel, request_bytes(user=(b"\xc3", ""))), (13, "grpc: error unmarshalling request: string field contains invalid UTF-8")),
        (lambda: call(channel, b"\x1a\x05ab"), (13, "grpc: error unmarshalling request: proto: cannot parse invalid wire-format data")),
    ]
    for fn, expected in cases:
        assert error_of(fn) == expected
    # A message of exactly the limit is read, and unknown fields are skipped.
    assert call(channel, _pad_to(4194304, mainuid="big")) == b""
    # None of these reached the delivery.
    assert server.stdout().count("Sending notifjcation") == 1


def _pad_to(total, **fields):
    """A request of exactly total bytes: the fields and an unknown field 9 as filler."""
    base = request_bytes(**fields)
    for head_len in range(2, 8):
        filler = total - len(base) - 1 - head_len
        if len(varint(filler)) == head_len:
            out = base + b"\x4a" + varint(filler) + b"z" * filler
            assert len(out) == total
            return out
    raise AssertionError


def test_compressed_flag_without_encoding(server):
    c = RawH2()
    msg = request_bytes(mainuid="u")
    t = c.call(b"\x01" + struct.pack("!I", len(msg)) + msg)
    assert (t.get("grpc-status"), t.get("grpc-message")) == ("13", "grpc: compressed flag set with identity or empty encoding")
    assert "Sending notifjcation" not in server.stdout()


def test_too_many_pings(server):
    c = RawH2()
    c.events(lambda e: isinstance(e, h2.events.SettingsAcknowledged), timeout=1)
    evs = []
    for i in range(4):
        c.conn.ping(struct.pack("!Q", i))
        c.flush()
        evs += c.events(lambda e: isinstance(e, (h2.events.PingAckReceived, h2.events.ConnectionTerminated)), timeout=2)
    evs += c.events(lambda e: isinstance(e, h2.events.ConnectionTerminated), timeout=3)
    acks = [e for e in evs if isinstance(e, h2.events.PingAckReceived)]
    goaway = [e for e in evs if isinstance(e, h2.events.ConnectionTerminated)]
    assert len(acks) == 4
    assert goaway and goaway[0].error_code == 11 and goaway[0].additional_data == b"too_many_pings"


def test_ipv6_and_ipv4(server):
    assert port_open(GRPC_PORT, socket.AF_INET6, "::1")
    assert port_open(GRPC_PORT)


def test_port_taken():
    status, msgs, stdout, ws_port_open = start_with_port_taken(socket.AF_INET6, "::", GRPC_PORT)
    assert status == 1
    assert len(msgs) == 1, msgs
    assert msgs[0].startswith("faild to start grpc server : Faild to listen on port 8090: ")
    assert "in use" in msgs[0]
    assert stdout == ""
    assert not ws_port_open


def test_stuck_client_holds_deliveries_no_longer_than_the_write_bound(server_factory):
    # Without a send queue, deliveries wait for their writes.
    server = server_factory({"WS_WRITE_TIMEOUT_MS": "1500", "WS_SEND_QUEUE_BYTES": "0"})
    channel = relay_channel()
    stuck = RawWs("/ws/stuck", recv_buffer=4096)
    other = RawWs("/ws/other")
    closing = RawWs("/ws/closing")
    wait_for(lambda: server.stdout().count("connected\n") == 3)
    big = request_bytes(id="big", mainuid="stuck", details="d" * 4000000)
    results = []

    def deliver(payload):
        t0 = time.monotonic()
        channel.unary_unary(METHOD)(payload, timeout=30)
        results.append(time.monotonic() - t0)

    # Large deliveries to a client that never reads: one of them stalls.
    threads = [threading.Thread(target=deliver, args=(big,)) for _ in range(3)]
    for t in threads:
        t.start()
        time.sleep(0.2)
    # Behind it: a delivery to a client that is closing, and one to a healthy client.
    t_closing = threading.Thread(target=deliver, args=(request_bytes(id="late", mainuid="closing"),))
    t_closing.start()
    time.sleep(0.1)
    closing.send(8, struct.pack("!H", 1000))
    assert closing.recv_frame() == (True, 8, struct.pack("!H", 1000))
    t0 = time.monotonic()
    call_other = channel.unary_unary(METHOD)(request_bytes(id="fine", mainuid="other"), timeout=30)
    waited = time.monotonic() - t0
    assert call_other == b""
    assert other.recv_message()[1].decode() == record(id="fine", mainuid="other", createdAt="1970-01-01T01:00:00+01:00")
    for t in threads + [t_closing]:
        t.join()
    # The stalled write failed after the bound, and nothing waited much longer.
    assert waited < 1.5 * 2 + 1.0
    logs = server.log_messages()
    assert "Error sending notifncation to websocket server: write: i/o timeout" in logs
    assert "Error sending notifncation to websocket server: websocket: close sent" in logs
    server.wait_stdout("user stuck Disconnected\n")
    channel.close()


def test_stuck_client_is_cut_off_by_its_send_queue(server_factory):
    # A client that never reads: its deliveries wait in its send queue (the
    # callers are answered at once) until one would pass the queue's bound,
    # which fails at once and ends the connection. Nobody else waits for it.
    server = server_factory({"WS_WRITE_TIMEOUT_MS": "30000"})
    stuck = RawWs("/ws/stuck", recv_buffer=4096)
    other = RawWs("/ws/other")
    wait_for(lambda: server.stdout().count("connected\n") == 2)
    with relay_channel() as ch:
        call = ch.unary_unary(METHOD)
        t0 = time.monotonic()
        for i in range(12):  # more than the socket buffers and the queue hold
            assert call(request_bytes(id=f"big-{i}", mainuid="stuck", details=b"d" * 1000000), timeout=10) == b""
        assert call(request_bytes(id="fine", mainuid="other", seconds=0), timeout=10) == b""
        assert time.monotonic() - t0 < 5  # far less than the write bound
    assert other.recv_message()[1].decode() == record(id="fine", mainuid="other", createdAt="1970-01-01T01:00:00+01:00")
    server.wait_stdout("user stuck Disconnected\n")
    logs = server.log_messages()
    assert "Error sending notifncation to websocket server: websocket: send queue full" in logs
    # Records that waited in the queue when the connection was cut fail
    # too, each with its own line, beside the connection's read error.
    assert "Eroror reading notification data form ws : websocket: close 1006 (abnormal closure): unexpected EOF " in logs


def _rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def _read_message_fast(sock):
    """The payload of the next data message, read without copying it over
    and over (a message of tens of megabytes)."""
    return read_messages_fast(sock, 1)[0][1]


def test_large_deliveries_leave_no_memory_behind(server_factory):
    # A 2 MiB text of characters that are escaped six bytes each makes a
    # 12.6 MB record: it arrives whole, and afterwards the memory it took is
    # given back.
    server = server_factory({"WS_WRITE_TIMEOUT_MS": "120000"})  # the reader here is slow
    c = RawWs("/ws/big")
    server.wait_stdout("User big connected\n")
    before = _rss_kib(server.proc.pid)
    details = b"<" * (2 * 1024 * 1024)
    with relay_channel() as ch:
        for i in range(2):
            # The call ends once the record is written: read it meanwhile.
            call = ch.unary_unary(METHOD).future(request_bytes(id=f"big-{i}", mainuid="big", details=details),
                                                  timeout=60)
            payload = _read_message_fast(c.sock)
            assert call.result() == b""
            assert payload.startswith(b'{"_id":"big-%d","details":"\\u003c' % i)
            assert payload.count(b"\\u003c") == len(details)
    grown = _rss_kib(server.proc.pid) - before
    if not SANITIZED:
        assert grown < 8 * 1024, f"RSS still {grown} KiB above where it was"


def test_many_calls_on_one_connection_hold_no_memory(server):
    # Finished calls leave nothing behind on their connection.
    assert send_with_tool("--mainuid", "nobody", "--repeat", "2000") == "OK 0"
    before = _rss_kib(server.proc.pid)
    assert send_with_tool("--mainuid", "nobody", "--repeat", "30000") == "OK 0"
    if not SANITIZED:
        assert _rss_kib(server.proc.pid) - before < 2048


def test_answers_decided_by_the_headers(server):
    msg = request_bytes(mainuid="nobody")
    body = b"\x00" + struct.pack("!I", len(msg)) + msg
    c = RawH2()
    cases = [
        ({"content-type": "text/plain"}, "415", "3", 'invalid gRPC request content-type "text/plain"'),
        ({"content-type": "application/grpc+proto"}, "200", "0", None),
        ({"content-type": "application/grpc; charset=x"}, "200", "0", None),
        ({"content-type": "application/grpcx"}, "415", "3", 'invalid gRPC request content-type "application/grpcx"'),
        ({"grpc-encoding": "snappy"}, "200", "12", 'grpc: Decompressor is not installed for grpc-encoding "snappy"'),
        ({"grpc-encoding": "identity"}, "200", "0", None),
        ({":path": "/x/\u00e9\n"}, "200", "12", "unknown service x"),
    ]
    for headers, status, code, message in cases:
        t = c.call(body, headers=headers.items())
        assert (t.get(":status"), t.get("grpc-status"), t.get("grpc-message")) == (status, code, message), headers
    assert server.stdout().count("Sending notifjcation") == 3


def test_method_path_without_its_leading_slash(server):
    # HTTP/2 asks for a leading '/' in an http request's :path; the method
    # name is answered without it all the same.
    ws = RawWs("/ws/u42")
    server.wait_stdout("User u42 connected\n")
    msg = request_bytes(mainuid="u42", details="no slash")
    body = b"\x00" + struct.pack("!I", len(msg)) + msg
    c = RawH2()
    t = c.call(body, headers={":path": METHOD.lstrip("/")}.items())
    assert (t.get(":status"), t.get("grpc-status")) == ("200", "0")
    assert b'"details":"no slash"' in ws.recv_message()[1]
    t = c.call(body, headers={":path": "x"}.items())
    assert (t.get(":status"), t.get("grpc-status"), t.get("grpc-message")) == ("200", "12", 'malformed method name: "x"')
    assert server.stdout().count("Sending notifjcation") == 1


def test_header_list_over_16_mib_resets_the_stream(server):
    # A small header block that stands for a header list of about 16.9 MB:
    # one 4,000-byte field put in the dynamic table, then named 4,200 times.
    c = RawH2()
    c.events(lambda e: isinstance(e, h2.events.SettingsAcknowledged), timeout=1)
    enc = c.conn.encoder
    pseudo = enc.encode([(":method", "POST"), (":scheme", "http"), (":path", METHOD), (":authority", "x"),
                         ("content-type", "application/grpc")])
    value = b"v" * 4000
    # Literal with incremental indexing, new name "x-big", raw value.
    literal = b"\x40\x05x-big" + b"\x7f" + varint(len(value) - 127) + value
    block = pseudo + literal + _indexed(62) * 4200  # 62: the newest dynamic entry
    sid = c.conn.get_next_available_stream_id()
    c.sock.sendall(_frame(1, 0x4, sid, block))
    frames = []
    deadline = time.monotonic() + 5
    data = b""
    while time.monotonic() < deadline and not any(f[0] == 3 and f[2] == sid for f in frames):
        d = c.sock.recv(65536)
        if not d:
            break
        data += d
        frames = _frames(data)
    resets = [f for f in frames if f[0] == 3 and f[2] == sid]
    assert resets and struct.unpack("!I", resets[0][3])[0] == 6  # FRAME_SIZE_ERROR
    assert not any(f[0] == 1 and f[2] == sid for f in frames)  # no answer headers
    assert not any(f[0] == 7 for f in frames)  # the connection was not ended
    assert "Sending notifjcation" not in server.stdout()
    c2 = RawH2()
    msg = request_bytes(mainuid="nobody")
    assert c2.call(b"\x00" + struct.pack("!I", len(msg)) + msg).get("grpc-status") == "0"


def _indexed(index):
    """An HPACK indexed header field."""
    if index < 127:
        return bytes([0x80 | index])
    return bytes([0xFF]) + varint(index - 127)


def _frame(type_, flags, stream, payload):
    return struct.pack("!I", len(payload))[1:] + bytes([type_, flags]) + struct.pack("!I", stream) + payload


def _frames(data):
    """(type, flags, stream, payload) of the whole frames in the bytes."""
    out = []
    while len(data) >= 9:
        n = int.from_bytes(data[:3], "big")
        if len(data) < 9 + n:
            break
        out.append((data[3], data[4], int.from_bytes(data[5:9], "big") & 0x7FFFFFFF, data[9:9 + n]))
        data = data[9 + n:]
    return out


PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


@pytest.mark.parametrize("start", [
    b"GET / HTTP/1.1\r\nHost: x\r\n\r\n",
    PREFACE + _frame(6, 0, 0, b"12345678"),   # a PING before any SETTINGS
    PREFACE[:10] + b"garbage garbage",
], ids=["HTTP/1.1", "first frame not SETTINGS", "broken preface"])
def test_wrong_start_gets_nothing_but_the_settings_frame(server, start):
    s = socket.create_connection(("127.0.0.1", GRPC_PORT))
    s.sendall(start)
    got, closed = read_until_closed(s)
    assert closed
    frames = _frames(got)
    assert [(f[0], f[1]) for f in frames] == [(4, 0)], got
    assert sum(9 + len(f[3]) for f in frames) == len(got)
