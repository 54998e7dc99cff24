#!/usr/bin/env python3
"""Scrape cost: GET /metrics N times over one keep-alive connection to the
operations port, and report the time per scrape as the client sees it and
the server's CPU time per scrape (from /proc/PID/stat).

    scrape_bench.py --pid PID [--port 9464] [--scrapes 200]
"""

import argparse
import os
import socket
import time


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def scrape(sock, buf):
    sock.sendall(b"GET /metrics HTTP/1.1\r\nHost: bench\r\n\r\n")
    while b"\r\n\r\n" not in buf:
        buf += sock.recv(65536)
    head, _, rest = buf.partition(b"\r\n\r\n")
    length = int(next(l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")).split(b":")[1])
    while len(rest) < length:
        rest += sock.recv(65536)
    assert head.startswith(b"HTTP/1.1 200 "), head[:40]
    return rest[:length], rest[length:]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--port", type=int, default=9464)
    ap.add_argument("--scrapes", type=int, default=200)
    a = ap.parse_args()
    sock = socket.create_connection(("127.0.0.1", a.port))
    body, buf = scrape(sock, b"")  # warm-up
    cpu0, t0 = cpu_seconds(a.pid), time.monotonic()
    for _ in range(a.scrapes):
        body, buf = scrape(sock, buf)
    t1, cpu1 = time.monotonic(), cpu_seconds(a.pid)
    ws = next((l for l in body.decode().splitlines() if l.startswith("notify_relay_ws_connections ")), "?")
    print(f"RESULT mode=scrape scrapes={a.scrapes} bytes={len(body)} {ws.replace(' ', '=')} "
          f"ms_per_scrape={(t1 - t0) * 1000 / a.scrapes:.3f} server_cpu_ms_per_scrape={(cpu1 - cpu0) * 1000 / a.scrapes:.3f}")


if __name__ == "__main__":
    main()
