"""Signed-token handshakes on port 8088 and the caller token on port 8090,
with tokens made by a real JWT library (PyJWT)."""

import base64
import hashlib
import hmac
import json
import os
import socket
import struct
import time

import grpc
import jwt
import pytest

from relay import SANITIZED, HTTP_PORT, METHOD, RawWs, close_code, http_exchange, relay_channel, request_bytes

SECRET = "s3cr3t-key-for-the-tests"
KEY = "dGhlIHNhbXBsZSBub25jZQ=="


def token(sub="u42", exp_in=600, key=SECRET, algorithm="HS256", **claims):
    payload = {"sub": sub, **claims}
    if exp_in is not None:
        payload["exp"] = int(time.time()) + exp_in
    return jwt.encode(payload, key, algorithm=algorithm)


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def hand_made(header, claims, key=SECRET):
    """A token signed with HS256 whatever its header says."""
    signing_input = b64(json.dumps(header).encode()) + "." + b64(json.dumps(claims).encode())
    return signing_input + "." + b64(hmac.new(key.encode(), signing_input.encode(), hashlib.sha256).digest())


def handshake(path="/ws/u42", headers=""):
    """The answer to an upgrade request: (status, headers, body, closed); the
    status line is in headers[":status-line"]."""
    req = (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://app.example\r\nConnection: Upgrade\r\n"
           f"Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {KEY}\r\n{headers}\r\n").encode()
    got, closed = http_exchange(req, until_close=True, timeout=3)
    head, _, body = got.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    fields = {":status-line": lines[0]}
    for line in lines[1:]:
        name, _, val = line.partition(": ")
        fields[name.lower()] = val
    return int(lines[0].split()[1]), fields, body.decode("latin-1"), closed


@pytest.fixture
def auth_server(server_factory):
    return server_factory({"WS_AUTH_SECRET": SECRET, "TRUSTED_ORIGINS": "https://app.example"})


def test_handshakes(auth_server):
    now = int(time.time())
    good = token()
    cases = [
        # (what, path, extra headers, status, body)
        ("token in the query", f"/ws/u42?token={good}", "", 101, ""),
        ("token in the subprotocol list", "/ws/u42", f"Sec-WebSocket-Protocol: bearer, {good}\r\n", 101, ""),
        ("token in the header", "/ws/u42", f"Authorization: Bearer {good}\r\n", 101, ""),
        ("scheme in another case", "/ws/u42", f"Authorization: bearer {good}\r\n", 101, ""),
        ("expired within the leeway", f"/ws/u42?token={token(exp_in=-10)}", "", 101, ""),
        ("no token", "/ws/u42", "", 401, "missing token"),
        ("an empty token", "/ws/u42?token=", "", 401, "missing token"),
        ("expired beyond the leeway", f"/ws/u42?token={token(exp_in=-60)}", "", 401, "token expired"),
        ("not yet valid", f"/ws/u42?token={token(nbf=now + 120)}", "", 401, "token not yet valid"),
        ("valid from within the leeway", f"/ws/u42?token={token(nbf=now + 10)}", "", 101, ""),
        ("no exp", f"/ws/u42?token={token(exp_in=None)}", "", 401, "invalid token"),
        ("exp as a string", f"/ws/u42?token={hand_made({'alg': 'HS256'}, {'sub': 'u42', 'exp': str(now + 600)})}",
         "", 401, "invalid token"),
        ("wrong key", f"/ws/u42?token={token(key='another-key')}", "", 401, "invalid token"),
        ("alg none", f"/ws/u42?token={token(key=None, algorithm='none')}", "", 401, "invalid token"),
        ("HS512", f"/ws/u42?token={token(algorithm='HS512')}", "", 401, "invalid token"),
        ("labelled RS256", f"/ws/u42?token={hand_made({'alg': 'RS256'}, {'sub': 'u42', 'exp': now + 600})}", "",
         401, "invalid token"),
        ("no alg", f"/ws/u42?token={hand_made({'typ': 'JWT'}, {'sub': 'u42', 'exp': now + 600})}", "", 401,
         "invalid token"),
        ("malformed base64url", f"/ws/u42?token={good[:-1]}+", "", 401, "invalid token"),
        ("padded base64url", f"/ws/u42?token={good}=", "", 401, "invalid token"),
        ("two parts", f"/ws/u42?token={good.rsplit('.', 1)[0]}", "", 401, "invalid token"),
        ("an overlong token", f"/ws/u42?token={'A' * 3000}.{'B' * 10}.{'C' * 43}", "", 401, "invalid token"),
        ("no sub: nobody's token", f"/ws/u42?token={hand_made({'alg': 'HS256'}, {'exp': now + 600})}", "", 401,
         "invalid token"),
        ("another user", f"/ws/u42?token={token(sub='u43')}", "", 403, "token for another user"),
        ("the same id in another case", f"/ws/u42?token={token(sub='U42')}", "", 403, "token for another user"),
    ]
    for what, path, headers, status, body in cases:
        got_status, fields, got_body, closed = handshake(path, headers)
        assert (got_status, got_body) == (status, body), what
        if status == 101:
            assert fields.get("sec-websocket-protocol") == ("bearer" if "Protocol" in headers else None), what
            continue
        # Refusals: their status lines, the CORS headers of every answer,
        # plain text, and the end.
        assert fields[":status-line"] == f"HTTP/1.1 {status} " + {401: "Unauthorized", 403: "Forbidden"}[status], what
        assert fields["content-type"] == "text/plain; charset=utf-8", what
        assert fields["access-control-allow-origin"] == "https://app.example", what
        assert fields["connection"] == "close" and closed, what
        assert fields.get("www-authenticate", "").startswith("Bearer") == (status == 401), what
    # What is logged names the reason, never a token or a query string.
    log = auth_server.stderr()
    assert "websocket: handshake refused: missing token" in log
    assert "websocket: handshake refused: token for another user" in log
    assert "token=" not in log and good not in log and "eyJ" not in log


def test_without_an_upgrade_the_answers_stay(auth_server):
    got, _ = http_exchange(b"GET /ws/u42 HTTP/1.1\r\nHost: x\r\n\r\n")
    assert got.startswith(b"HTTP/1.1 426 ")
    got, _ = http_exchange(b"HEAD /ws/u42 HTTP/1.1\r\nHost: x\r\n\r\n", head=True)
    assert got.startswith(b"HTTP/1.1 426 ")
    got, _ = http_exchange(b"GET /elsewhere HTTP/1.1\r\nHost: x\r\n\r\n")
    assert got.startswith(b"HTTP/1.1 404 ")


def test_a_signed_in_user_gets_deliveries(auth_server):
    ws = RawWs("/ws/u42", headers=f"Authorization: Bearer {token()}\r\n")
    auth_server.wait_stdout("User u42 connected\n")
    with relay_channel() as ch:
        ch.unary_unary(METHOD)(request_bytes(mainuid="u42", details="signed"), timeout=10)
    assert b'"details":"signed"' in ws.recv_message()[1]


def _rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def test_many_bad_handshakes(auth_server):
    bad = [f"/ws/u42?token={token(key='wrong')}", "/ws/u42", f"/ws/u42?token={token(sub='x')}"]
    req = [(f"GET {p} HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            f"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {KEY}\r\n\r\n").encode() for p in bad]

    def burst(n):
        for i in range(n):
            with socket.create_connection(("127.0.0.1", HTTP_PORT)) as s:
                s.sendall(req[i % 3])
                while s.recv(4096):
                    pass

    started = time.monotonic()
    burst(1000)  # the allocator settles
    before = _rss_kib(auth_server.proc.pid)
    burst(5000)
    time.sleep(1.1)  # the next refusal of each kind is logged again, with the count since
    burst(5000)
    elapsed = time.monotonic() - started
    if not SANITIZED:
        assert _rss_kib(auth_server.proc.pid) - before < 1024
    # At most one line per reason per second, with the refusals not logged.
    lines = [m for m in auth_server.log_messages() if m.startswith("websocket: handshake refused: ")]
    assert 6 <= len(lines) <= 3 * (elapsed + 2), lines
    counted = [m for m in lines if " more since the last such line)" in m]
    assert len(counted) >= 3, lines


def test_connection_closed_when_its_token_runs_out(server_factory):
    server = server_factory({"WS_AUTH_SECRET": SECRET, "WS_AUTH_LEEWAY_S": "0"})
    ws = RawWs("/ws/u42", headers=f"Authorization: Bearer {token(exp_in=2)}\r\n")
    server.wait_stdout("User u42 connected\n")
    ws.sock.settimeout(10)
    fin, opcode, payload = ws.recv_frame()
    assert (opcode, close_code(payload), payload[2:]) == (8, 1008, b"token expired")
    ws.send(8, struct.pack("!H", 1008))
    server.wait_stdout("user u42 Disconnected\n")
    assert ws.closed()
    # Out of the registry: a delivery finds nobody.
    with relay_channel() as ch:
        ch.unary_unary(METHOD)(request_bytes(mainuid="u42", details="late"), timeout=10)
    assert "Error sending" not in server.stderr()


@pytest.mark.parametrize("ending", ["\n", "\r\n"])
def test_grpc_caller_token(server_factory, tmp_path, ending):
    secret_file = tmp_path / "grpc-token"
    secret_file.write_bytes(b"caller-token" + ending.encode())  # one line ending, LF or CRLF, is not the token
    server = server_factory({"GRPC_AUTH_TOKEN_FILE": str(secret_file)})
    ws = RawWs("/ws/u42")
    server.wait_stdout("User u42 connected\n")
    msg = request_bytes(mainuid="u42", details="from a caller")
    cases = [
        ("the token", METHOD, [("authorization", "Bearer caller-token")], 0, None),
        ("no token", METHOD, [], 16, "missing or invalid token"),
        ("another token", METHOD, [("authorization", "Bearer caller-token2")], 16, "missing or invalid token"),
        ("the file's line feed kept", METHOD, [("authorization", "Bearer caller-token\n")], 16,
         "missing or invalid token"),
        ("the file's carriage return kept", METHOD, [("authorization", "Bearer caller-token\r")], 16,
         "missing or invalid token"),
        ("the scheme in another case", METHOD, [("authorization", "bearer caller-token")], 0, None),
        ("the scheme in capitals, two blanks", METHOD, [("authorization", "BEARER  caller-token")], 0, None),
        ("no blank after the scheme", METHOD, [("authorization", "Bearercaller-token")], 16, "missing or invalid token"),
        ("another scheme", METHOD, [("authorization", "Basic caller-token")], 16, "missing or invalid token"),
        ("the field twice", METHOD, [("authorization", "Bearer caller-token")] * 2, 16, "missing or invalid token"),
        ("a wrong field, then the right one", METHOD,
         [("authorization", "Bearer nope"), ("authorization", "Bearer caller-token")], 16, "missing or invalid token"),
        ("an unknown method comes first", "/NotificationGrpcService/Other", [], 12,
         "unknown method Other for service NotificationGrpcService"),
    ]
    with relay_channel() as ch:
        for what, path, metadata, code, details in cases:
            try:
                ch.unary_unary(path)(msg, timeout=10, metadata=metadata)
                got = (0, None)
            except grpc.RpcError as e:
                got = (e.code().value[0], e.details())
            except ValueError:  # grpcio refuses a line feed in metadata itself
                got = (16, "missing or invalid token")
            assert got == (code, details), what
    assert b'"details":"from a caller"' in ws.recv_message()[1]
    assert server.stdout().count("Sending notifjcation") == 3


@pytest.mark.parametrize("env, message", [
    ({"WS_AUTH_SECRET": "a", "WS_AUTH_SECRET_FILE": "/dev/null"}, "WS_AUTH_SECRET and WS_AUTH_SECRET_FILE: set only one of them"),
    ({"WS_AUTH_SECRET_FILE": "/nonexistent/key"}, 'WS_AUTH_SECRET_FILE: cannot read "/nonexistent/key": No such file or directory'),
    ({"GRPC_AUTH_TOKEN_FILE": "/dev/null"}, 'GRPC_AUTH_TOKEN_FILE: "/dev/null" is not a regular file'),
    ({"GRPC_AUTH_TOKEN_FILE": "/dev/zero"}, 'GRPC_AUTH_TOKEN_FILE: "/dev/zero" is not a regular file'),
    ({"WS_AUTH_SECRET_FILE": "{fifo}"}, 'WS_AUTH_SECRET_FILE: "{fifo}" is not a regular file'),
    ({"REDIS_URL_FILE": "{fifo}"}, 'REDIS_URL_FILE: "{fifo}" is not a regular file'),
    ({"WS_AUTH_SECRET_FILE": "{large}"}, 'WS_AUTH_SECRET_FILE: "{large}" is larger than 65536 bytes'),
    ({"WS_AUTH_SECRET_FILE": "{empty}"}, 'WS_AUTH_SECRET_FILE: the file "{empty}" holds no secret'),
    ({"WS_AUTH_SECRET_FILE": "{crlf}"}, 'WS_AUTH_SECRET_FILE: the file "{crlf}" holds no secret'),
    ({"IO_THREADS": "100000"}, 'IO_THREADS: expected a whole number from 1 to 1024, got "100000"'),
    ({"IO_THREADS": "18446744073709551615"}, 'IO_THREADS: expected a whole number from 1 to 1024, got "18446744073709551615"'),
    ({"WS_WRITE_TIMEOUT_MS": "10000000000000"},
     'WS_WRITE_TIMEOUT_MS: expected a whole number from 1 to 86400000, got "10000000000000"'),
    ({"SHUTDOWN_DRAIN_MS": "10000000000000"},
     'SHUTDOWN_DRAIN_MS: expected a whole number from 0 to 86400000, got "10000000000000"'),
    ({"WS_AUTH_LEEWAY_S": "10000000000"}, 'WS_AUTH_LEEWAY_S: expected a whole number from 0 to 86400, got "10000000000"'),
])
def test_bad_settings_stop_the_start(server_factory, tmp_path, env, message):
    # Files of the kinds that would hang or never end a read: refused at once.
    files = {"fifo": tmp_path / "fifo", "large": tmp_path / "large", "empty": tmp_path / "empty",
             "crlf": tmp_path / "crlf"}
    os.mkfifo(files["fifo"])
    files["large"].write_bytes(b"k" * (64 * 1024 + 1))
    files["empty"].write_bytes(b"")
    files["crlf"].write_bytes(b"\r\n")
    env = {k: v.format(**files) for k, v in env.items()}
    message = message.format(**files)
    server = server_factory(env, wait_ports=())
    assert server.wait_exit(5) == 1
    assert server.log_messages() == [message]


@pytest.mark.parametrize("exp", [253402300799, 32503680000, 1e308])
def test_a_token_good_beyond_any_clock_never_runs_out(server_factory, exp):
    # Far futures mean "never", not an overflow that ends the connection at once.
    server = server_factory({"WS_AUTH_SECRET": SECRET, "WS_AUTH_LEEWAY_S": "86400"})
    ws = RawWs("/ws/u42?token=" + hand_made({"alg": "HS256"}, {"sub": "u42", "exp": exp}))
    server.wait_stdout("User u42 connected\n")
    time.sleep(1.2)  # past the second in which an overflowed timer fires
    ws.send_text('{"_id":"still here"}')
    opcode, payload, _ = ws.recv_message()
    assert (opcode, payload[:20]) == (1, b'{"_id":"still here",')
