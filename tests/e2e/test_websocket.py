"""WebSocket connections at /ws/:userId, as clients see them."""

import asyncio
import json
import select
import socket
import struct
import time

import pytest
import websockets

from relay import HTTP_PORT, RawWs, close_code, record, wait_for

ECHO_IN = '{"MAINUID":"u42","extra":[1,2],"createdAt":"2024-02-03T04:05:06.120+00:00"}'
ECHO_OUT = record(mainuid="u42", createdAt="2024-02-03T04:05:06.12Z")


def test_library_client_echo_and_console_lines(server):
    async def client():
        async with websockets.connect(f"ws://127.0.0.1:{HTTP_PORT}/ws/Alice%20B?x=1", compression=None) as ws:
            await ws.send(ECHO_IN)
            assert await ws.recv() == ECHO_OUT
            await ws.send(b'{"_id":"bin"} {"_id":"ignored"')  # binary, with text behind the value
            assert await ws.recv() == record(id="bin")
            await ws.send("null")
            assert await ws.recv() == record()

    asyncio.run(client())
    server.wait_stdout("user Alice%20B Disconnected\n")
    assert server.stdout().endswith("User Alice%20B connected\nuser Alice%20B Disconnected\n")
    assert server.log_messages() == ["Eroror reading notification data form ws : websocket: close 1000 (normal) "]


def test_handshake_answer(server):
    c = RawWs("/ws/bob", headers="Origin: https://app.example\r\nSec-WebSocket-Protocol: chat\r\n"
                                 "Sec-WebSocket-Extensions: permessage-deflate\r\n")
    lines = c.answer.split("\r\n")
    assert lines[0] == "HTTP/1.1 101 Switching Protocols"
    assert lines[1].startswith("Date: ")
    import base64, hashlib
    accept = base64.b64encode(hashlib.sha1((c.key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
    assert lines[2:] == [
        "Vary: Origin",
        "Access-Control-Allow-Origin: https://app.example",
        "Access-Control-Allow-Credentials: true",
        "Upgrade: websocket",
        "Connection: Upgrade",
        "Sec-Websocket-Accept: " + accept,
    ]
    # No compression was agreed: a frame with RSV1 set is a protocol error.
    c.send(1, b"{}", rsv=4)
    fin, op, payload = c.recv_frame()
    assert (op, close_code(payload), payload[2:]) == (8, 1002, b"RSV1 set")
    assert c.closed()
    server.wait_log("websocket: RSV1 set")


def test_handshake_variants(server):
    # Letter case of values, a version list, any key text, no origin.
    s = socket.create_connection(("127.0.0.1", HTTP_PORT))
    s.sendall(b"GET /ws/x HTTP/1.1\r\nconnection: upgrade\r\nupgrade: WEBSOCKET\r\nsec-websocket-version: 8, 13\r\n"
              b"sec-websocket-key: not base64 at all\r\n\r\n")
    assert s.recv(4096).startswith(b"HTTP/1.1 101 Switching Protocols\r\n")
    s.close()
    s = socket.create_connection(("127.0.0.1", HTTP_PORT))
    s.sendall(b"GET /ws/x HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 8\r\n"
              b"Sec-WebSocket-Key: a\r\nOrigin: https://app.example\r\n\r\n")
    got = s.recv(4096)
    assert got.startswith(b"HTTP/1.1 426 Upgrade Required\r\n")
    assert b"Access-Control" not in got and b"Sec-Websocket-Version: 13\r\n" in got
    s.close()
    wait_for(lambda: server.stdout().count("Disconnected") == 1, what="first client gone")
    assert "User x connected" in server.stdout()


def test_bytes_behind_the_request_are_read(server):
    frame = RawWs.frame(1, b'{"_id":"early"}')
    c = RawWs("/ws/early", extra=frame)
    opcode, payload, sizes = c.recv_message()
    assert (opcode, payload.decode()) == (1, record(id="early"))


def test_fragmented_message_with_ping_between(server):
    c = RawWs("/ws/frag")
    c.send(1, b'{"_id":', fin=False)
    c.send(9, b"are you there")
    c.send(0, b'"parts"', fin=False)
    c.send(0, b"}", fin=True)
    assert c.recv_frame() == (True, 10, b"are you there")
    assert c.recv_message()[1].decode() == record(id="parts")


def test_frame_sizes_of_long_records(server):
    c = RawWs("/ws/long")
    base = len(record(details=""))
    for total, sizes in [(1024, [1024]), (1025, [1024, 1]), (2500, [1024, 1024, 452])]:
        c.send_text(json.dumps({"details": "d" * (total - base)}))
        opcode, payload, got_sizes = c.recv_message()
        assert opcode == 1 and len(payload) == total and got_sizes == sizes



READ_FAILURES = [
    # name, frames to send, expected close frame (code, text) or None, log text
    ("close 1001", [(8, struct.pack("!H", 1001), {})], (1001, b""), "websocket: close 1001 (going away)"),
    ("close with text", [(8, struct.pack("!H", 1000) + b"bye", {})], (1000, b""), "websocket: close 1000 (normal): bye"),
    ("empty close", [(8, b"", {})], (None, b""), "websocket: close 1005 (no status)"),
    ("one-byte close", [(8, b"\x03", {})], (None, b""), "websocket: close 1005 (no status)"),
    ("close code 1005", [(8, struct.pack("!H", 1005), {})], (1002, b"bad close code 1005"), "websocket: bad close code 1005"),
    ("close code 999", [(8, struct.pack("!H", 999), {})], (1002, b"bad close code 999"), "websocket: bad close code 999"),
    ("close code 5000", [(8, struct.pack("!H", 5000), {})], (1002, b"bad close code 5000"), "websocket: bad close code 5000"),
    ("close text not UTF-8", [(8, struct.pack("!H", 1000) + b"\xff", {})], (1002, b"invalid utf8 payload in close frame"),
     "websocket: invalid utf8 payload in close frame"),
    ("long ping", [(9, b"p" * 126, {})], (1002, b"len > 125 for control"), "websocket: len > 125 for control"),
    ("unmasked", [(1, b"{}", {"mask": False})], (1002, b"bad MASK"), "websocket: bad MASK"),
    ("bad opcode", [(3, b"", {})], (1002, b"bad opcode 3"), "websocket: bad opcode 3"),
    ("continuation first", [(0, b"{}", {})], (1002, b"continuation after FIN"), "websocket: continuation after FIN"),
    ("data before FIN", [(1, b"{", {"fin": False}), (1, b"}", {})], (1002, b"data before FIN"), "websocket: data before FIN"),
    ("several reasons", [(9, b"", {"rsv": 3, "fin": False})], (1002, b"RSV2 set, RSV3 set, FIN not set on control"),
     "websocket: RSV2 set, RSV3 set, FIN not set on control"),
    ("empty message", [(1, b"", {})], None, "unexpected EOF"),
    ("blank message", [(1, b"  \n ", {})], None, "unexpected EOF"),
    ("truncated value", [(1, b'{"_id":"a"', {})], None, "unexpected EOF"),
    ("syntax error", [(1, b'{"_id":}', {})], None, "invalid character '}' looking for beginning of value"),
    ("type error", [(1, b'{"isreded":"yes"}', {})], None, "json: cannot unmarshal string into field Notification.isreded of type bool"),
    ("array", [(1, b"[]", {})], None, "json: cannot unmarshal array into record Notification"),
]


@pytest.mark.parametrize("name,frames,close,log", READ_FAILURES, ids=[f[0] for f in READ_FAILURES])
def test_read_failures(server, name, frames, close, log):
    c = RawWs("/ws/f")
    for opcode, payload, kw in frames:
        c.send(opcode, payload, **kw)
    if close is not None:
        fin, opcode, payload = c.recv_frame()
        assert opcode == 8 and fin
        code, text = close
        assert close_code(payload) == code
        assert payload[2:] == text
    assert c.closed()
    server.wait_stdout("user f Disconnected\n")
    assert server.log_messages() == ["Eroror reading notification data form ws : " + log + " "]
    assert server.stdout().endswith("User f connected\nuser f Disconnected\n")


def test_client_vanishes(server):
    c = RawWs("/ws/gone")
    c.send(1, b'{"_id":"half', fin=False)
    c.sock.sendall(b"\x80\x85")  # a frame header cut short
    c.close()
    server.wait_stdout("user gone Disconnected\n")
    assert server.log_messages() == ["Eroror reading notification data form ws : websocket: close 1006 (abnormal closure): unexpected EOF "]



def test_read_limit(server_factory):
    server = server_factory({"WS_READ_LIMIT": "1000"})
    c = RawWs("/ws/big")
    c.send_text(json.dumps({"details": "x" * (1000 - 15)}))  # exactly 1000 bytes
    assert len(c.recv_message()[1]) > 1000
    c.send(1, b'{"details":"' + b"y" * 600, fin=False)
    c.send(0, b"y" * 600 + b'"}')
    fin, opcode, payload = c.recv_frame()
    assert (opcode, payload) == (8, struct.pack("!H", 1009))
    assert c.closed()
    server.wait_log("read limit exceeded")
    assert server.log_messages() == ["Eroror reading notification data form ws : websocket: read limit exceeded "]


def test_sixty_four_bit_length_with_top_bit(server):
    c = RawWs("/ws/huge")
    c.sock.sendall(bytes([0x82, 0xFF]) + struct.pack("!Q", 1 << 63) + b"\0\0\0\0")
    assert c.closed()
    server.wait_log("read limit exceeded")


def test_message_after_a_value_keeps_the_rest_unread(server):
    c = RawWs("/ws/rest")
    # The value ends in the first frame; the rest of the message, invalid
    # JSON spread over more frames with a ping among them, is dropped.
    c.send(1, b'{"_id":"first"} garbage', fin=False)
    c.send(9, b"p")
    c.send(0, b" more ]]]", fin=True)
    c.send_text('{"_id":"second"}')
    assert c.recv_message()[1].decode() == record(id="first")
    assert c.recv_frame() == (True, 10, b"p")
    assert c.recv_message()[1].decode() == record(id="second")


def test_slow_reader_is_cut_off_and_others_go_on(server_factory):
    server = server_factory({"WS_WRITE_TIMEOUT_MS": "500"})
    slow = RawWs("/ws/slow", recv_buffer=4096)
    # Whole records, sent for as long as the server takes them, and no echo
    # ever read: the server's writes fill the socket buffers and run out of
    # time. The client never stops sending on its own: the connection must
    # end because the write ran out of time, whatever the client does.
    chunk = RawWs.frame(1, json.dumps({"details": "z" * 900}).encode()) * 64
    slow.sock.setblocking(False)
    pos = 0
    give_up = time.monotonic() + 120  # a hang, not a slow machine
    while "user slow Disconnected" not in server.stdout():
        assert server.proc.poll() is None
        assert time.monotonic() < give_up, "the slow client was never cut off; the server's threads:\n" + server.stacks()
        _, writable, _ = select.select([], [slow.sock], [], 0.05)
        if writable:
            try:
                pos += slow.sock.send(chunk[pos % len(chunk):])
            except (BlockingIOError, BrokenPipeError, ConnectionResetError):
                pass
    assert server.log_messages() == [
        "Eroror reading notification data form ws : websocket: close 1006 (abnormal closure): unexpected EOF "]
    # Another client is served meanwhile and afterwards.
    fast = RawWs("/ws/fast")
    fast.send_text('{"_id":"ok"}')
    assert fast.recv_message()[1].decode() == record(id="ok")


def test_byte_at_a_time(server):
    # A request and then a record frame trickling in one byte at a time.
    s = socket.create_connection(("127.0.0.1", HTTP_PORT))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    req = (b"GET /ws/slowpoke HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
           b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: a2V5\r\n\r\n")
    for b in req:
        s.sendall(bytes([b]))
    s.settimeout(5)
    got = b""
    while b"\r\n\r\n" not in got:
        got += s.recv(4096)
    assert got.startswith(b"HTTP/1.1 101 ")
    rest = got[got.index(b"\r\n\r\n") + 4:]
    frame = RawWs.frame(1, b'{"_id":"drip"}')
    for b in frame:
        s.sendall(bytes([b]))
        time.sleep(0.002)
    expected = record(id="drip").encode()
    head = b"\x81\x7e" + struct.pack("!H", len(expected))  # over 125 bytes: a 16-bit length
    while len(rest) < len(head) + len(expected):
        rest += s.recv(4096)
    assert rest == head + expected
    s.close()


def test_half_closed_client_still_gets_its_echo(server):
    c = RawWs("/ws/half")
    c.send_text('{"_id":"last words"}')
    c.sock.shutdown(socket.SHUT_WR)
    assert c.recv_message()[1].decode() == record(id="last words")
    assert c.closed()
    server.wait_stdout("user half Disconnected\n")
    assert server.log_messages() == ["Eroror reading notification data form ws : websocket: close 1006 (abnormal closure): unexpected EOF "]


LONG = "d" * (2500 - len(record()))


def echoed(**fields):
    return (1, record(**fields).encode())


BURSTS = [
    # name, frames the client sends in one write, what comes back in order
    # (opcode, payload), the log line if the connection ends
    ("records with a long one and a ping among them",
     [(1, b'{"_id":"a"}'), (1, json.dumps({"details": LONG}).encode()), (1, b'{"_id":"b"}'), (9, b"ping"),
      (1, b'{"_id":"c"}')],
     [echoed(id="a"), echoed(details=LONG), echoed(id="b"), (10, b"ping"), echoed(id="c")], None),
    ("more records than one send takes", [(1, b'{"_id":"r%d","details":"%s"}' % (i, b"x" * 200)) for i in range(60)],
     [echoed(id=f"r{i}", details="x" * 200) for i in range(60)], None),
    ("a bad record behind good ones", [(1, b'{"_id":"a"}'), (1, b'{"_id":"b"}'), (1, b'{"_id":}')],
     [echoed(id="a"), echoed(id="b")], "invalid character '}' looking for beginning of value"),
    ("a close behind records", [(1, b'{"_id":"a"}'), (1, b'{"_id":"b"}'), (8, struct.pack("!H", 1000))],
     [echoed(id="a"), echoed(id="b"), (8, struct.pack("!H", 1000))], "websocket: close 1000 (normal)"),
]


@pytest.mark.parametrize("name,frames,expected,log", BURSTS, ids=[b[0] for b in BURSTS])
def test_records_in_one_write_are_echoed_in_order(server, name, frames, expected, log):
    # The records of one read are echoed together: each still its own
    # message, in order, and whatever the reader answers comes behind them.
    c = RawWs("/ws/burst")
    c.sock.sendall(b"".join(RawWs.frame(op, payload) for op, payload in frames))
    got = []
    for opcode, _ in expected:
        if opcode in (8, 10):
            fin, op, payload = c.recv_frame()
            assert fin
        else:
            op, payload, _ = c.recv_message()
        got.append((op, payload))
    assert got == expected
    if log is not None:
        assert c.closed()
        server.wait_stdout("user burst Disconnected\n")
        assert server.log_messages() == ["Eroror reading notification data form ws : " + log + " "]
