"""Helpers for end-to-end tests: start the real notify-relay binary and talk
to it over real sockets."""

import base64
import os
import random
import select
import socket
import struct
import subprocess
import tempfile
import time

import grpc
import h2.config
import h2.connection
import h2.events

BINARY = os.environ.get("NR_BINARY", os.path.join(os.path.dirname(__file__), "../../build/notify-relay"))
HTTP_PORT = 8088
GRPC_PORT = 8090
# A sanitizer build under test: its allocator keeps freed memory and its
# checks slow everything, so memory bounds are asserted in the plain build
# only (the behaviour around them is still checked).
SANITIZED = any(name in os.environ for name in ("ASAN_OPTIONS", "TSAN_OPTIONS"))


def relay_channel(port=GRPC_PORT):
    """A gRPC channel to the server under test, with connections of its own.
    From grpc's process-wide pool a new channel can be handed a connection
    that an earlier channel made to an earlier test's server, which is gone:
    its first call then fails ("Broken pipe", UNAVAILABLE)."""
    return grpc.insecure_channel(f"127.0.0.1:{port}", options=[("grpc.use_local_subchannel_pool", 1)])


_given = set()


def free_port():
    """A port nobody listens on, below the range the system takes outgoing
    connections' ports from (one of those, taken by a node's own link to
    Redis, would keep a later server from listening there), and never the
    same one twice."""
    lo, hi = (int(x) for x in open("/proc/sys/net/ipv4/ip_local_port_range").read().split())
    first = 20000 if lo > 21000 else 1024
    while True:
        port = random.randrange(first, lo)
        if port in _given:
            continue
        try:
            with socket.socket() as s:  # every IPv4 address
                s.bind(("0.0.0.0", port))
            if socket.has_ipv6 and os.path.exists("/proc/net/if_inet6"):
                with socket.socket(socket.AF_INET6) as s:  # every address, IPv4 mapped in
                    s.bind(("::", port))
        except OSError:
            continue
        _given.add(port)
        return port


def wait_for(predicate, timeout=5.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.01)
    raise AssertionError(f"timed out waiting for {what}")


def port_open(port, family=socket.AF_INET, host="127.0.0.1"):
    try:
        with socket.socket(family, socket.SOCK_STREAM) as s:
            s.settimeout(0.2)
            s.connect((host, port))
            return True
    except OSError:
        return False


def start_redis(port, workdir, *args):
    """A redis-server of the test's own on the port (no persistence, data in
    workdir), once it listens."""
    proc = subprocess.Popen(
        ["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
         "--dir", workdir, "--logfile", ""] + list(args),
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    wait_for(lambda: port_open(port) or proc.poll() is not None, what=f"redis on port {port}")
    assert proc.poll() is None, "redis-server did not start"
    return proc


class Server:
    """One run of the binary, its standard output and error kept in files."""

    def __init__(self, env=None, wait_ports=(HTTP_PORT,), pipe=None):
        """pipe: "stdout" or "stderr" to make that stream a pipe that nobody
        reads until the test drains it (read_pipe)."""
        self.out = tempfile.NamedTemporaryFile(prefix="nr-out-", delete=False)
        self.err = tempfile.NamedTemporaryFile(prefix="nr-err-", delete=False)
        self.pipe_r = None
        out, err = self.out, self.err
        if pipe:
            self.pipe_r, pipe_w = os.pipe()
            out, err = (pipe_w, self.err) if pipe == "stdout" else (self.out, pipe_w)
        full_env = {"PATH": os.environ.get("PATH", ""), "TZ": "Europe/Berlin"}
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"):  # sanitizer builds
            if name in os.environ:
                full_env[name] = os.environ[name]
        if "NR_IO_THREADS" in os.environ:  # a run with several I/O threads
            full_env["IO_THREADS"] = os.environ["NR_IO_THREADS"]
        full_env.update(env or {})
        nofile = full_env.pop("NR_TEST_NOFILE", None)
        # No preexec_fn: Python code run in a child forked from a process
        # with grpc's threads can crash the test process (seen: a segfault
        # in the fork, which left the server running on the fixed ports).
        self.proc = subprocess.Popen([BINARY], stdout=out, stderr=err, stdin=subprocess.DEVNULL, env=full_env)
        if nofile:
            import resource
            resource.prlimit(self.proc.pid, resource.RLIMIT_NOFILE, (int(nofile), int(nofile)))
        if pipe:
            os.close(pipe_w)
        for port in wait_ports:
            wait_for(lambda: port_open(port) or self.proc.poll() is not None, what=f"port {port}")
            if self.proc.poll() is not None:
                raise AssertionError(f"server exited early: {self.stderr()}")
        if wait_ports and pipe != "stdout":
            wait_for(lambda: "Disabled" in self.stdout(), what="banner")

    def read_pipe(self, until, timeout=10.0):
        """Reads the pipe until until(bytes read so far) holds."""
        got = b""
        deadline = time.monotonic() + timeout
        while not until(got):
            assert time.monotonic() < deadline, f"the pipe gave only {len(got)} bytes"
            r, _, _ = select.select([self.pipe_r], [], [], 0.1)
            if r:
                got += os.read(self.pipe_r, 1 << 20)
        return got

    def stdout(self):
        with open(self.out.name, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stderr(self):
        with open(self.err.name, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def log_messages(self):
        """Logger lines without their date-and-time header."""
        return [line[20:] for line in self.stderr().split("\n") if line]

    def stacks(self):
        """Every thread's stack, for a test that finds the server stuck."""
        try:
            out = subprocess.run(["gdb", "-p", str(self.proc.pid), "-batch", "-ex", "thread apply all bt 25"],
                                 capture_output=True, text=True, timeout=120)
            return "\n".join(l[:300] for l in out.stdout.splitlines() if l.startswith(("#", "Thread")))
        except (OSError, subprocess.TimeoutExpired) as e:
            return f"no stacks: {e}"

    def wait_stdout(self, text, timeout=5.0):
        return wait_for(lambda: text in self.stdout(), timeout, f"{text!r} on standard output")

    def wait_log(self, text, timeout=5.0):
        return wait_for(lambda: any(text in m for m in self.log_messages()), timeout, f"{text!r} in the log")

    def wait_exit(self, timeout=5.0):
        return self.proc.wait(timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.pipe_r is not None:
            os.close(self.pipe_r)
        for f in (self.out, self.err):
            f.close()
            os.unlink(f.name)


def read_until_closed(sock, timeout=5.0):
    """Reads until the peer closes; returns the bytes and whether it closed in time."""
    sock.settimeout(timeout)
    got = b""
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            d = sock.recv(65536)
            if not d:
                return got, True
            got += d
    except ConnectionResetError:
        return got, True
    except socket.timeout:
        pass
    return got, False


def http_exchange(data, timeout=2.0, until_close=False, expect_answers=1, head=False):
    """Sends raw bytes and returns what comes back: until the server closes,
    or until the given number of complete answers has arrived."""
    s = socket.create_connection(("127.0.0.1", HTTP_PORT))
    try:
        s.sendall(data)
        s.settimeout(timeout)
        got = b""
        closed = False
        while True:
            if not until_close and len(split_answers(got, head)[0]) >= expect_answers:
                break
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                closed = True
                break
            got += chunk
        return got, closed
    finally:
        s.close()


def split_answers(data, head=False):
    """Splits a byte stream into complete answers: (status, headers list, body)."""
    answers = []
    while True:
        end = data.find(b"\r\n\r\n")
        if end < 0:
            return answers, data
        head_text = data[:end].decode("latin-1").split("\r\n")
        headers = [tuple(h.split(": ", 1)) if ": " in h else (h.rstrip(":"), "") for h in head_text[1:]]
        length = 0
        for name, value in headers:
            if name == "Content-Length" and not head:
                length = int(value)
        if len(data) < end + 4 + length:
            return answers, data
        answers.append((head_text[0], headers, data[end + 4 : end + 4 + length]))
        data = data[end + 4 + length :]


def without_date(headers):
    assert headers[0][0] == "Date", headers
    return headers[1:]


def connect_tcp(port, recv_buffer=None):
    """A TCP connection to the port on loopback. A small receive buffer must be
    set before connecting: shrunk afterwards, it is smaller than the window
    already offered, the kernel drops what the peer sends into that window,
    and on a busy machine both directions can fall into retransmission
    back-off for tens of seconds."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if recv_buffer is not None:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, recv_buffer)
    sock.connect(("127.0.0.1", port))
    return sock


class RawWs:
    """A WebSocket client made of a plain socket, for frames no library sends."""

    def __init__(self, path="/ws/u", extra=b"", headers="", port=HTTP_PORT, recv_buffer=None, tls=None):
        """recv_buffer: a receive buffer of that size, set before connecting.
        tls: an ssl.SSLContext to speak TLS with (server name "localhost")."""
        self.sock = connect_tcp(port, recv_buffer)
        if tls is not None:
            self.sock = tls.wrap_socket(self.sock, server_hostname="localhost")
        self.sock.settimeout(5)
        self.key = base64.b64encode(os.urandom(16)).decode()
        req = (
            f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            f"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {self.key}\r\n{headers}\r\n"
        ).encode()
        self.sock.sendall(req + extra)
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(4096)
            assert chunk, "closed during the handshake"
            self.buf += chunk
        end = self.buf.index(b"\r\n\r\n")
        self.answer = self.buf[:end].decode("latin-1")
        self.buf = self.buf[end + 4 :]
        assert self.answer.startswith("HTTP/1.1 101 "), self.answer

    @staticmethod
    def frame(opcode, payload=b"", fin=True, mask=True, rsv=0, length=None):
        b0 = (0x80 if fin else 0) | (rsv << 4) | opcode
        n = len(payload) if length is None else length
        if n < 126:
            head = struct.pack("!BB", b0, (0x80 if mask else 0) | n)
        elif n <= 0xFFFF:
            head = struct.pack("!BBH", b0, (0x80 if mask else 0) | 126, n)
        else:
            head = struct.pack("!BBQ", b0, (0x80 if mask else 0) | 127, n)
        if not mask:
            return head + payload
        key = os.urandom(4)
        return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))

    def send(self, opcode, payload=b"", **kw):
        self.sock.sendall(self.frame(opcode, payload, **kw))

    def send_text(self, text):
        self.send(1, text.encode() if isinstance(text, str) else text)

    def _need(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                return False
            self.buf += chunk
        return True

    def recv_frame(self):
        """(fin, opcode, payload) of the next server frame, or None at end of stream."""
        if not self._need(2):
            return None
        b0, b1 = self.buf[0], self.buf[1]
        assert b1 & 0x80 == 0, "server frames are never masked"
        assert b0 & 0x70 == 0, "server frames have no RSV bits"
        n, at = b1 & 0x7F, 2
        if n == 126:
            self._need(4)
            n, at = struct.unpack("!H", self.buf[2:4])[0], 4
        elif n == 127:
            self._need(10)
            n, at = struct.unpack("!Q", self.buf[2:10])[0], 10
        if not self._need(at + n):
            return None
        payload = self.buf[at : at + n]
        self.buf = self.buf[at + n :]
        return bool(b0 & 0x80), b0 & 0x0F, payload

    def recv_message(self):
        """(opcode, payload, frame sizes) of the next data message."""
        first = self.recv_frame()
        assert first is not None, "closed"
        fin, opcode, payload = first
        sizes = [len(payload)]
        while not fin:
            fin, op, more = self.recv_frame()
            assert op == 0
            payload += more
            sizes.append(len(more))
        return opcode, payload, sizes

    def closed(self, timeout=5):
        """Whether the server ends the stream (after any frames still unread)."""
        self.sock.settimeout(timeout)
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return True
                self.buf += chunk
        except (socket.timeout, ConnectionResetError):
            return False

    def close(self):
        self.sock.close()


def close_code(payload):
    return struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None


def record(id="", details="", mainuid="", targetid="", isreded=False, createdAt="0001-01-01T00:00:00Z", name="", avatar=""):
    """The record's JSON text as the server writes it, for plain ASCII values."""
    return (
        f'{{"_id":"{id}","details":"{details}","mainuid":"{mainuid}","targetid":"{targetid}",'
        f'"isreded":{"true" if isreded else "false"},"createdAt":"{createdAt}",'
        f'"user":{{"name":"{name}","avatar":"{avatar}"}}}}\n'
    )


# ---------------------------------------------------------------- gRPC

SEND_TOOL = os.environ.get("NR_SEND", os.path.join(os.path.dirname(__file__), "../../build/tests/send_notification"))
METHOD = "/NotificationGrpcService/SendGrpcNotification"


def varint(n):
    out = b""
    while True:
        b = n & 0x7F
        n >>= 7
        out += bytes([b | (0x80 if n else 0)])
        if not n:
            return out


def pb_bytes(field, value):
    return varint(field << 3 | 2) + varint(len(value)) + value


def pbvarint(field, value):
    return varint(field << 3) + varint(value & 0xFFFFFFFFFFFFFFFF)


def request_bytes(id=b"", details=b"", mainuid=b"", targetid=b"", isreded=False, seconds=None, nanos=0, user=None):
    """A NotificationGrpcRequest on the wire, encoded by hand: an independent
    check of the field numbers and wire types. user is (name, avatar) or None."""
    enc = lambda v: v.encode() if isinstance(v, str) else v
    out = b""
    for field, value in ((1, id), (2, details), (3, mainuid), (4, targetid)):
        if value:
            out += pb_bytes(field, enc(value))
    if isreded:
        out += pbvarint(5, 1)
    if seconds is not None:
        ts = (pbvarint(1, seconds) if seconds else b"") + (pbvarint(2, nanos) if nanos else b"")
        out += pb_bytes(6, ts)
    if user is not None:
        name, avatar = user
        inner = (pb_bytes(1, enc(name)) if name else b"") + (pb_bytes(2, enc(avatar)) if avatar else b"")
        out += pb_bytes(7, inner)
    return out


def send_with_tool(*args):
    """Calls the method with the grpc++ client built from the schema."""
    done = subprocess.run([SEND_TOOL, *args], capture_output=True, text=True, timeout=30)
    return done.stdout.strip()


class RawH2:
    """A plaintext HTTP/2 client for what normal gRPC clients never send."""

    def __init__(self):
        self.sock = socket.create_connection(("127.0.0.1", GRPC_PORT))
        self.sock.settimeout(5)
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        self.conn.initiate_connection()
        self.flush()

    def flush(self):
        self.sock.sendall(self.conn.data_to_send())

    def events(self, until, timeout=5):
        got = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                break
            if not data:
                got.append("closed")
                break
            for ev in self.conn.receive_data(data):
                got.append(ev)
            self.flush()
            if any(until(e) for e in got):
                break
        return got

    def call(self, body, headers=()):
        """The answer's headers and trailers, merged. headers adds to or
        replaces the usual request headers."""
        sid = self.conn.get_next_available_stream_id()
        hdrs = dict([(":method", "POST"), (":scheme", "http"), (":path", METHOD), (":authority", "x"),
                     ("content-type", "application/grpc"), ("te", "trailers")])
        hdrs.update(dict(headers))
        hdrs = list(hdrs.items())
        self.conn.send_headers(sid, hdrs)
        self.conn.send_data(sid, body, end_stream=True)
        self.flush()
        evs = self.events(lambda e: isinstance(e, (h2.events.StreamEnded, h2.events.TrailersReceived))
                          and e.stream_id == sid)
        trailers = {}
        for e in evs:
            if isinstance(e, (h2.events.TrailersReceived, h2.events.ResponseReceived)) and e.stream_id == sid:
                trailers.update(dict(e.headers))
        return trailers


def start_with_port_taken(family, address, port):
    """Starts the server while another socket listens on the port; returns
    the stopped server's exit status, log messages and standard output, and
    whether the WebSocket port was ever opened."""
    blocker = socket.socket(family)
    blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    blocker.bind((address, port))
    blocker.listen()
    try:
        s = Server(wait_ports=())
        try:
            status = s.wait_exit()
            return status, s.log_messages(), s.stdout(), port_open(HTTP_PORT) if port != HTTP_PORT else None
        finally:
            s.stop()
    finally:
        blocker.close()


def read_messages_fast(sock, count):
    """The next count WebSocket messages (opcode, payload), fragments joined,
    read without copying megabytes over and over."""
    buf, view, frames, at = bytearray(), bytearray(1 << 20), [], 0
    message, message_opcode = bytearray(), None

    def need(n):
        while len(buf) < n:
            got = sock.recv_into(view)
            assert got, "closed"
            buf.extend(view[:got])

    while len(frames) < count:
        need(at + 2)
        fin, opcode, n, head = buf[at] & 0x80, buf[at] & 0x0F, buf[at + 1] & 0x7F, 2
        if n == 126:
            need(at + 4)
            n, head = struct.unpack("!H", buf[at + 2:at + 4])[0], 4
        elif n == 127:
            need(at + 10)
            n, head = struct.unpack("!Q", buf[at + 2:at + 10])[0], 10
        need(at + head + n)
        payload = buf[at + head:at + head + n]
        at += head + n
        if opcode >= 8:
            frames.append((opcode, bytes(payload)))
            continue
        if opcode != 0:
            message_opcode = opcode
        message += payload
        if fin:
            frames.append((message_opcode, bytes(message)))
            message = bytearray()
    return frames
