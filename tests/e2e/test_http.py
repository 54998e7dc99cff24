"""Port 8088 as an HTTP client sees it."""

import os
import re
import socket
import time

import pytest

from relay import (SANITIZED, HTTP_PORT, RawWs, Server, http_exchange, port_open, split_answers, start_with_port_taken, wait_for,
                   without_date)

CORS_EMPTY = [("Vary", "Origin"), ("Access-Control-Allow-Origin", ""), ("Access-Control-Allow-Credentials", "true")]
PLAIN = ("Content-Type", "text/plain; charset=utf-8")


def one(request, head=False):
    data, _ = http_exchange(request)
    answers, rest = split_answers(data, head)
    assert len(answers) == 1 and rest == b"", data
    return answers[0]


def test_banner_without_colours(server):
    out = server.stdout()
    lines = out.split("\n")
    assert out.startswith("\n ┌" + "─" * 51 + "┐ \n")
    assert lines[2] == " │                notify-relay v0.1.0                │ "
    assert lines[3] == " │               http://127.0.0.1:8088               │ "
    assert lines[4] == " │       (bound on host 0.0.0.0 and port 8088)       │ "
    assert lines[6] == " │ Handlers ............. 3  Processes ........... 1 │ "
    pid = str(server.proc.pid)
    assert lines[7] == " │ Prefork ....... Disabled  PID ." + "." * (17 - len(pid)) + " " + pid + " │ "
    assert lines[8] == " └" + "─" * 51 + "┘ "
    assert out.endswith("┘ \n\n")
    assert "\x1b" not in out
    assert server.stderr() == ""


ANSWERS = [
    # name, request, status line, headers after Date, body
    ("no upgrade headers", b"GET /ws/alice HTTP/1.1\r\nOrigin: https://app.example\r\n\r\n",
     "HTTP/1.1 426 Upgrade Required", [PLAIN, ("Content-Length", "16"), ("Sec-Websocket-Version", "13")], b"Upgrade Required"),
    ("lower-case method", b"get /ws/alice HTTP/1.1\r\nOrigin: https://app.example\r\n\r\n",
     "HTTP/1.1 400 Bad Request", [PLAIN, ("Content-Length", "19")], b"Invalid http method"),
    ("unknown method", b"BREW /pot HTTP/1.1\r\n\r\n",
     "HTTP/1.1 400 Bad Request", [PLAIN, ("Content-Length", "19")], b"Invalid http method"),
    ("not found, unescaped", b"DELETE /a&b/%20?q=1 HTTP/1.1\r\n\r\n",
     "HTTP/1.1 404 Not Found", [PLAIN, ("Content-Length", "*")] + CORS_EMPTY, b"Cannot DELETE /a&b/%20"),
    ("ws alone", b"GET /ws/ HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", [PLAIN, ("Content-Length", "*")] + CORS_EMPTY, b"Cannot GET /ws/"),
    ("second segment", b"GET /ws/bob/x HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", [PLAIN, ("Content-Length", "*")] + CORS_EMPTY, b"Cannot GET /ws/bob/x"),
    ("empty segment", b"GET /ws//bob HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", [PLAIN, ("Content-Length", "*")] + CORS_EMPTY, b"Cannot GET /ws//bob"),
    ("other method on the route", b"PATCH /WS/bob/ HTTP/1.1\r\nOrigin: https://x.trusted.example\r\n\r\n",
     "HTTP/1.1 405 Method Not Allowed",
     [PLAIN, ("Content-Length", "18"), ("Vary", "Origin"), ("Access-Control-Allow-Origin", "https://x.trusted.example"),
      ("Access-Control-Allow-Credentials", "true"), ("Allow", "GET, HEAD")], b"Method Not Allowed"),
    ("preflight from a trusted origin",
     b"OPTIONS /anything HTTP/1.1\r\nOrigin: https://app.example\r\nAccess-Control-Request-Method: GET\r\n"
     b"Access-Control-Request-Headers: X-Custom, content-type\r\n\r\n",
     "HTTP/1.1 204 No Content",
     [("Vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers"),
      ("Access-Control-Allow-Origin", "https://app.example"),
      ("Access-Control-Allow-Methods", "GET,POST,HEAD,PUT,DELETE,PATCH"), ("Access-Control-Allow-Credentials", "true"),
      ("Access-Control-Allow-Headers", "X-Custom, content-type")], b""),
    ("OPTIONS without CORS headers", b"OPTIONS /ws/a HTTP/1.1\r\n\r\n", "HTTP/1.1 204 No Content",
     [("Vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers"), ("Access-Control-Allow-Origin", ""),
      ("Access-Control-Allow-Methods", "GET,POST,HEAD,PUT,DELETE,PATCH"), ("Access-Control-Allow-Credentials", "true")], b""),
    ("origin differing in case", b"GET /nope HTTP/1.1\r\nOrigin: https://APP.example\r\n\r\n",
     "HTTP/1.1 404 Not Found", [PLAIN, ("Content-Length", "*")] + CORS_EMPTY, b"Cannot GET /nope"),
    ("origin with a trailing slash", b"GET /nope HTTP/1.1\r\nOrigin: https://app.example/\r\n\r\n",
     "HTTP/1.1 404 Not Found", [PLAIN, ("Content-Length", "*")] + CORS_EMPTY, b"Cannot GET /nope"),
    ("pattern without a sub-domain", b"GET /nope HTTP/1.1\r\nOrigin: https://trusted.example\r\n\r\n",
     "HTTP/1.1 404 Not Found", [PLAIN, ("Content-Length", "*")] + CORS_EMPTY, b"Cannot GET /nope"),
    ("HTTP/1.0 closes", b"GET /x HTTP/1.0\r\n\r\n", "HTTP/1.1 404 Not Found",
     [PLAIN, ("Content-Length", "*")] + CORS_EMPTY + [("Connection", "close")], b"Cannot GET /x"),
    ("bad request line", b"GET\r\n\r\n", "HTTP/1.1 400 Bad Request", None, None),
    # An absolute-form target whose query holds the route: its path is empty.
    ("absolute form, the route in the query",
     b"GET http://h?x=/ws/victim HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
     b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: a2V5\r\n\r\n",
     "HTTP/1.1 404 Not Found", [PLAIN, ("Content-Length", "*")] + CORS_EMPTY, b"Cannot GET /"),
]


@pytest.mark.parametrize("name,request_bytes,status,headers,body", ANSWERS, ids=[a[0] for a in ANSWERS])
def test_answers(server, name, request_bytes, status, headers, body):
    got_status, got_headers, got_body = one(request_bytes)
    assert got_status == status
    assert re.fullmatch(r"\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT", got_headers[0][1])
    if headers is not None:
        headers = [(n, str(len(body)) if v == "*" else v) for n, v in headers]
        assert without_date(got_headers) == headers
    if body is not None:
        assert got_body == body


def test_head_gets_length_without_body(server):
    data, _ = http_exchange(b"HEAD /ws/alice HTTP/1.1\r\n\r\nHEAD /zzz HTTP/1.1\r\n\r\n", expect_answers=2, head=True)
    answers, rest = split_answers(data, head=True)
    assert rest == b""
    assert [a[0] for a in answers] == ["HTTP/1.1 426 Upgrade Required", "HTTP/1.1 404 Not Found"]
    assert ("Content-Length", "16") in answers[0][1]
    assert ("Content-Length", "16") in answers[1][1]  # "Cannot HEAD /zzz"


def test_persistent_and_pipelined(server):
    reqs = b"".join(f"GET /p{i} HTTP/1.1\r\n\r\n".encode() for i in range(5))
    reqs += b"GET /last HTTP/1.1\r\nConnection: Close\r\n\r\n"  # not "close": stays open
    data, closed = http_exchange(reqs, expect_answers=6)
    answers, _ = split_answers(data)
    assert [a[2] for a in answers] == [f"Cannot GET /p{i}".encode() for i in range(5)] + [b"Cannot GET /last"]
    assert not closed

    data, closed = http_exchange(b"GET /a HTTP/1.1\r\nConnection: close\r\n\r\nGET /b HTTP/1.1\r\n\r\n", until_close=True)
    answers, rest = split_answers(data)
    assert closed and len(answers) == 1 and rest == b""
    assert answers[0][1][-1] == ("Connection", "close")


def test_http10_keep_alive(server):
    data, closed = http_exchange(b"GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /b HTTP/1.0\r\n\r\n", until_close=True)
    answers, _ = split_answers(data)
    assert closed
    assert answers[0][0].startswith("HTTP/1.1 404")
    assert answers[0][1][-1] == ("Connection", "keep-alive")
    assert answers[1][1][-1] == ("Connection", "close")


def test_head_limit(server):
    def request(total):
        start = b"GET /h HTTP/1.1\r\nX-Fill: "
        filler = b"a" * (total - len(start) - 4)
        req = start + filler + b"\r\n\r\n"
        assert len(req) == total
        return req

    status, _, _ = one(request(4096))
    assert status == "HTTP/1.1 404 Not Found"
    data, closed = http_exchange(request(4097), until_close=True)
    answers, _ = split_answers(data)
    assert closed
    assert answers[0][0] == "HTTP/1.1 431 Request Header Fields Too Large"
    assert without_date(answers[0][1]) == [PLAIN, ("Content-Length", "31"), ("Connection", "close")]
    assert answers[0][2] == b"Request Header Fields Too Large"


def test_body_limit(server):
    body = b"x" * 4194304
    data, closed = http_exchange(b"POST /b HTTP/1.1\r\nContent-Length: 4194304\r\n\r\n" + body, timeout=10)
    assert split_answers(data)[0][0][0] == "HTTP/1.1 404 Not Found"
    # One byte more is refused before any of the body is sent.
    data, closed = http_exchange(b"POST /b HTTP/1.1\r\nContent-Length: 4194305\r\n\r\n", until_close=True)
    answers, _ = split_answers(data)
    assert closed
    assert answers[0][0] == "HTTP/1.1 413 Request Entity Too Large"
    assert answers[0][2] == b"Request Entity Too Large"
    assert ("Connection", "close") in answers[0][1]


def test_chunked_bodies(server):
    status, _, body = one(b"PUT /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n")
    assert (status, body) == ("HTTP/1.1 404 Not Found", b"Cannot PUT /c")
    data, closed = http_exchange(b"PUT /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n", until_close=True)
    answers, _ = split_answers(data)
    assert closed and answers[0][0] == "HTTP/1.1 400 Bad Request"
    # A chunked body that grows beyond the limit.
    chunk = b"%x\r\n" % (1 << 20) + b"y" * (1 << 20) + b"\r\n"
    s = socket.create_connection(("127.0.0.1", HTTP_PORT))
    s.sendall(b"POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n")
    got = b""
    s.settimeout(5)
    try:
        for _ in range(6):
            s.sendall(chunk)
    except (BrokenPipeError, ConnectionResetError):
        pass
    try:
        while True:
            d = s.recv(65536)
            if not d:
                break
            got += d
    except (ConnectionResetError, socket.timeout):
        pass
    s.close()
    assert got.startswith(b"HTTP/1.1 413 Request Entity Too Large\r\n"), got[:100]


@pytest.mark.parametrize("coding", [b"gzip", b"chunked, gzip", b"chunked\r\nTransfer-Encoding: gzip"])
def test_body_without_chunked_last_is_refused(server, coding):
    # The body cannot be delimited: 400 and the connection closes, and what
    # follows is never read as a request of its own.
    data, closed = http_exchange(b"POST /x HTTP/1.1\r\nTransfer-Encoding: " + coding + b"\r\n\r\n"
                                 b"OPTIONS /smuggled HTTP/1.1\r\n\r\n", until_close=True)
    answers, rest = split_answers(data)
    assert closed and len(answers) == 1 and rest == b"", data
    assert answers[0][0] == "HTTP/1.1 400 Bad Request"
    assert answers[0][2] == b"Error when parsing request: bad Transfer-Encoding"


def test_expect_continue(server):
    s = socket.create_connection(("127.0.0.1", HTTP_PORT))
    s.settimeout(3)
    s.sendall(b"POST /e HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n")
    assert s.recv(100) == b"HTTP/1.1 100 Continue\r\n\r\n"
    s.sendall(b"hello")
    got = b""
    while b"Cannot POST /e" not in got:
        got += s.recv(4096)
    assert got.startswith(b"HTTP/1.1 404 Not Found\r\n")
    s.close()


def test_close_before_a_request_gets_nothing(server):
    data, closed = http_exchange(b"", until_close=True, timeout=0.5)
    s = socket.create_connection(("127.0.0.1", HTTP_PORT))
    s.shutdown(socket.SHUT_WR)
    s.settimeout(3)
    assert s.recv(100) == b""
    s.close()


def test_ipv4_only(server):
    assert not port_open(HTTP_PORT, socket.AF_INET6, "::1")


def test_port_taken():
    status, msgs, stdout, _ = start_with_port_taken(socket.AF_INET, "0.0.0.0", HTTP_PORT)
    assert status == 1
    assert len(msgs) == 1, msgs
    assert msgs[0].startswith("failed to listen: ")
    assert ":8088" in msgs[0] and "in use" in msgs[0]
    assert stdout == ""


def test_malformed_trusted_origins_stop_the_start(server_factory):
    s = Server({"TRUSTED_ORIGINS": "https://ok.example, https://bad.example/path"}, wait_ports=())
    try:
        assert s.wait_exit() == 1
        assert "https://bad.example/path" in s.stderr()
        assert s.stdout() == ""
        assert not port_open(HTTP_PORT)
    finally:
        s.stop()


def test_multipart_forms_are_checked(server):
    good = b"--XB\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XB--\r\n"
    head = b"POST /form HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=XB\r\nContent-Length: %d\r\n\r\n"
    status, _, body = one(head % len(good) + good)
    assert (status, body) == ("HTTP/1.1 404 Not Found", b"Cannot POST /form")
    bad = b"--XB\r\nno colon here\r\n\r\n1\r\n--XB--\r\n"
    data, closed = http_exchange(head % len(bad) + bad, until_close=True)
    answers, _ = split_answers(data)
    assert closed and answers[0][0] == "HTTP/1.1 400 Bad Request"
    assert ("Connection", "close") in answers[0][1]
    assert not any(name.startswith("Access-Control") for name, _ in answers[0][1])
    # Not checked when chunked, or with a content encoding.
    status, _, _ = one(b"POST /form HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=XB\r\n"
                       b"Content-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc")
    assert status == "HTTP/1.1 404 Not Found"


def _rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


@pytest.mark.skipif("ASAN_OPTIONS" in os.environ, reason="the sanitizer's quarantine holds freed memory")
def test_multipart_bodies_are_not_held_whole(server):
    # Clients that each stop one byte short of a 4 MiB multipart body: it is
    # checked as it arrives, so nothing like the body is held meanwhile.
    size = 4194304
    part = b"--XB\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n"
    body = part + b"v" * (size - len(part) - 10) + b"\r\n--XB--\r\n"
    body = body[:size]
    head = (b"POST /form HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=XB\r\n"
            b"Content-Length: %d\r\n\r\n" % size)
    before = _rss_kib(server.proc.pid)
    clients = []
    for _ in range(20):
        s = socket.create_connection(("127.0.0.1", HTTP_PORT))
        s.sendall(head + body[:-1])
        clients.append(s)
    time.sleep(0.5)
    grown = _rss_kib(server.proc.pid) - before
    # The last byte: each gets its answer.
    for s in clients:
        s.sendall(body[-1:])
        s.settimeout(5)
        assert s.recv(4096).startswith(b"HTTP/1.1 404 Not Found\r\n")
        s.close()
    if not SANITIZED:
        assert grown < 16 * 1024, f"RSS grew by {grown} KiB"


def test_connection_limit(server_factory):
    # No probe of the port before the test: the probe's connection would
    # count against the limit until the server has read its end.
    server = server_factory({"HTTP_MAX_CONNECTIONS": "2"}, wait_ports=())
    wait_for(lambda: "Disabled" in server.stdout(), what="banner")
    held = [socket.create_connection(("127.0.0.1", HTTP_PORT)) for _ in range(2)]
    for s in held:  # both are being served
        s.sendall(b"GET /x HTTP/1.1\r\n\r\n")
        assert s.recv(4096).startswith(b"HTTP/1.1 404 ")
    data, closed = http_exchange(b"GET /x HTTP/1.1\r\n\r\n", until_close=True)
    answers, rest = split_answers(data)
    assert closed and rest == b"" and len(answers) == 1
    status, headers, body = answers[0]
    assert status == "HTTP/1.1 503 Service Unavailable"
    assert [n for n, _ in headers] == ["Date", "Content-Type", "Content-Length", "Connection"]
    assert headers[1:] == [("Content-Type", "text/plain"), ("Content-Length", str(len(body))), ("Connection", "close")]
    assert b"limit" in body and b"\n" not in body
    assert server.stderr() == ""  # nothing is logged
    # An upgraded connection no longer counts: with it and one plain
    # connection open, a further plain request is still served.
    held[0].close()

    def try_upgrade():
        try:
            return RawWs("/ws/counted")
        except (AssertionError, OSError):
            return None

    ws = wait_for(try_upgrade, what="room for the upgrade")
    wait_for(lambda: http_exchange(b"GET /z HTTP/1.1\r\n\r\n")[0].startswith(b"HTTP/1.1 404 "), what="room beside it")
    ws.close()
    held[1].close()


def test_running_out_of_descriptors(server_factory):
    # A server allowed 64 open files: a crowd of clients takes them all; the
    # server pauses accepting, keeps serving, and serves again once they go.
    server = server_factory({"NR_TEST_NOFILE": "64"})
    first = RawWs("/ws/first")
    crowd = []
    for _ in range(150):
        try:
            crowd.append(socket.create_connection(("127.0.0.1", HTTP_PORT), timeout=2))
        except OSError:
            break
    first.send_text('{"_id":"still"}')
    assert first.recv_message()[1].startswith(b'{"_id":"still"')
    for s in crowd:
        s.close()
    wait_for(lambda: http_exchange(b"GET /back HTTP/1.1\r\n\r\n", timeout=1)[0].startswith(b"HTTP/1.1 404 "),
             timeout=10, what="accepting again")
    assert server.proc.poll() is None
