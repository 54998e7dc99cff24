#!/usr/bin/env python3
"""The gRPC method driven by a load tool from outside the project: h2load
(Debian nghttp2-client) posts one gRPC-framed request many times over a few
connections, many streams each. Reports calls per second and the server's
CPU time per call, next to loadgen's figure for the same calls.

    h2load_grpc.py [--binary build/notify-relay] [--loadgen build/bench/loadgen]
                   [--calls 200000] [--clients 4] [--streams 64] [--runs 2]
                   [--target absent|connected] [--tls]

absent: every call is for a user who is not connected. connected: every
call is for one connected user, whose client reads the deliveries as fast
as they come (and they are counted). The relay runs with METRICS_ADDR, and
its gRPC status counter must show every call answered with code 0. Start it
inside a network namespace of your own: it uses the fixed ports. With --tls
the relay serves TLS (a certificate made here with openssl) and both tools
speak it: h2load offers h2 by ALPN.
"""

import argparse
import os
import re
import socket
import subprocess
import tempfile
import threading
import time
import ssl
import urllib.request

METRICS = "127.0.0.1:9464"


def varint(n):
    out = b""
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])


def request(mainuid, details):
    msg = b""
    for field, value in ((2, details), (3, mainuid)):
        msg += bytes([field << 3 | 2]) + varint(len(value)) + value
    return b"\x00" + len(msg).to_bytes(4, "big") + msg


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def ok_calls():
    body = urllib.request.urlopen(f"http://{METRICS}/metrics", timeout=5).read().decode()
    return int(float(re.search(r'^notify_relay_grpc_calls_total\{code="0"\} (\S+)$', body, re.M).group(1)))


def wait_port(port):
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.02)
    raise SystemExit(f"port {port} never opened")


class Reader(threading.Thread):
    """A WebSocket client that reads and counts delivered records."""

    def __init__(self, user, tls=None):
        super().__init__(daemon=True)
        self.sock = socket.create_connection(("127.0.0.1", 8088))
        if tls:
            self.sock = ssl.create_default_context(cafile=os.path.join(tls, "ca.pem")).wrap_socket(
                self.sock, server_hostname="localhost")
        self.sock.sendall((f"GET /ws/{user} HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                           "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += self.sock.recv(4096)
        assert head.startswith(b"HTTP/1.1 101"), head
        self.records = head.split(b"\r\n\r\n", 1)[1].count(b"\n")
        self.stop = False

    def run(self):
        self.sock.settimeout(0.2)
        while not self.stop:
            try:
                data = self.sock.recv(1 << 20)
            except socket.timeout:
                continue
            if not data:
                return
            self.records += data.count(b"\n")  # each record ends in a line feed


def one_run(args, tool):
    env = {"PATH": os.environ["PATH"], "METRICS_ADDR": METRICS}
    if args.tls:
        env.update(TLS_CERT_FILE=os.path.join(args.tls, "ec.pem"), TLS_KEY_FILE=os.path.join(args.tls, "ec.key"))
    server = subprocess.Popen([args.binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_port(8088)
        wait_port(9464)
        reader = None
        delivered = ""
        user = b"absent-user" if args.target == "absent" else b"h2user"
        if args.target == "connected" and tool == "h2load":  # loadgen connects users of its own
            reader = Reader("h2user", args.tls)
            reader.start()
            time.sleep(0.2)
        before_ok, cpu0 = ok_calls(), cpu_seconds(server.pid)
        t0 = time.monotonic()
        if tool == "h2load":
            with tempfile.NamedTemporaryFile(suffix=".bin") as body:
                body.write(request(user, b"bench"))
                body.flush()
                out = subprocess.run(
                    ["h2load", "-n", str(args.calls), "-c", str(args.clients), "-m", str(args.streams), "-t", "1",
                     "-d", body.name, "-H", "content-type: application/grpc", "-H", "te: trailers",
                     ("https" if args.tls else "http") + "://127.0.0.1:8090/NotificationGrpcService/SendGrpcNotification"],
                    capture_output=True, text=True).stdout
            m = re.search(r"status codes: (\d+) 2xx", out)
            assert m and int(m.group(1)) == args.calls, out
        else:
            flags = ["--absent", "1"] if args.target == "absent" else []
            if args.tls:
                flags += ["--tls-ca", os.path.join(args.tls, "ca.pem")]
            out = subprocess.run([args.loadgen, "deliver", "--users", "1", "--calls", str(args.calls), "--inflight",
                                  str(args.streams), "--channels", str(args.clients)] + flags,
                                 capture_output=True, text=True).stdout
            assert "errors=0" in out, out
            if args.target == "connected":
                delivered = re.search(r"delivered=(\d+)", out).group(1)
        elapsed = time.monotonic() - t0
        cpu1 = cpu_seconds(server.pid)
        answered = ok_calls() - before_ok
        assert answered == args.calls, f"{answered} calls answered with code 0, of {args.calls}"
        if tool == "h2load":
            delivered = ""
        else:
            delivered = f" delivered={delivered}" if args.target == "connected" else ""
        if reader:
            deadline = time.monotonic() + 10
            while reader.records < args.calls and time.monotonic() < deadline:
                time.sleep(0.01)
            reader.stop = True
            delivered = f" delivered={reader.records}"
        return (f"RESULT tool={tool} target={args.target} tls={'yes' if args.tls else 'no'} calls={args.calls}{delivered} "
                f"calls_per_s={args.calls / elapsed:.0f} server_cpu_us_per_call={(cpu1 - cpu0) * 1e6 / args.calls:.2f}")
    finally:
        server.kill()
        server.wait()


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(here, "../build/notify-relay"))
    ap.add_argument("--loadgen", default=os.path.join(here, "../build/bench/loadgen"))
    ap.add_argument("--calls", type=int, default=200000)
    ap.add_argument("--clients", type=int, default=4)
    ap.add_argument("--streams", type=int, default=64)
    ap.add_argument("--runs", type=int, default=2)
    ap.add_argument("--target", choices=["absent", "connected"], default="absent")
    ap.add_argument("--tls", action="store_true", help="the relay and both tools speak TLS")
    args = ap.parse_args()
    certs = None
    if args.tls:
        import shutil
        sys_path = os.path.dirname(os.path.abspath(__file__))
        import sys
        sys.path.insert(0, sys_path)
        from tls_bench import make_certs
        certs = args.tls = tempfile.mkdtemp(prefix="nr-h2load-tls-")
        make_certs(certs)
    try:
        for _ in range(args.runs):  # the tools alternate
            for tool in ("h2load", "loadgen"):
                print(one_run(args, tool), flush=True)
    finally:
        if certs:
            shutil.rmtree(certs, ignore_errors=True)


if __name__ == "__main__":
    main()
