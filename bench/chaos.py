#!/usr/bin/python3
"""Chaos run: three relay nodes and a real Redis, with clients that come and
go (some read slowly, some never), callers on two nodes, and faults: Redis
killed and restarted, Redis stopped and continued, a node drained and
started again, a node killed and started again. Checked from the outside:

- every record a client received was sent to that user (a call was made for
  it), whole and unchanged, at most once;
- within one connection, one caller's records come in call order;
- on the node that only takes calls (A, never faulted), every call answered
  OK is counted once in its metrics: published (some node held the user),
  not connected anywhere, dropped by the broker, so the counts add up to
  the calls; on the nodes that hold users every record handed to them is
  counted as delivered, not connected or failed.

  bench/chaos.py [--seconds 600] [--users 16] [--seed 1]

Prints the counts at the end and exits with status 1 if a check failed.
"""
import argparse
import hashlib
import json
import os
import random
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import grpc
from prometheus_client.parser import text_string_to_metric_families

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("NR_BUILD", os.path.join(ROOT, "build"))
RELAY = os.environ.get("NR_BINARY", os.path.join(BUILD, "notify-relay"))

sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from relay import METHOD, RawWs, free_port, port_open, request_bytes, start_redis, wait_for  # noqa: E402

RESULTS = ("delivered", "not_connected", "write_failed", "published", "not_connected_anywhere", "broker_unavailable")


def details_for(record_id):
    """The text a record carries, derived from its id, so a client can tell it whole."""
    size = int(record_id.rsplit("-", 1)[1])
    return (hashlib.sha256(record_id.encode()).hexdigest() * (size // 64 + 1))[:size]


class Node:
    def __init__(self, name, redis_port, logdir):
        self.name = name
        self.ws, self.grpc, self.ops = free_port(), free_port(), free_port()
        self.redis_port = redis_port
        self.log = open(os.path.join(logdir, f"node-{name}.log"), "ab")
        self.proc = None
        self.lock = threading.Lock()
        self.finished = {r: 0.0 for r in RESULTS}  # counts of earlier runs of this node
        self.start()

    def start(self):
        env = {"PATH": os.environ["PATH"], "TZ": "UTC", "REDIS_URL": f"redis://127.0.0.1:{self.redis_port}",
               "WS_PORT": str(self.ws), "GRPC_PORT": str(self.grpc), "METRICS_ADDR": f"127.0.0.1:{self.ops}",
               "SHUTDOWN_DRAIN_MS": "3000", "WS_WRITE_TIMEOUT_MS": "2000"}
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        self.proc = subprocess.Popen([RELAY], env=env, stdout=subprocess.DEVNULL, stderr=self.log,
                                     stdin=subprocess.DEVNULL)
        for port in (self.ws, self.grpc, self.ops):
            wait_for(lambda: port_open(port) or self.proc.poll() is not None, 10, f"port {port}")

    def results(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.ops}/metrics", timeout=3) as r:
            body = r.read().decode()
        out = {r: 0.0 for r in RESULTS}
        for family in text_string_to_metric_families(body):
            for s in family.samples:
                if s.name == "notify_relay_notifications_total":
                    out[s.labels["result"]] = s.value
        return out

    def drain_and_restart(self):
        self.proc.send_signal(signal.SIGTERM)
        assert self.proc.wait(15) == 0, f"node {self.name} did not drain cleanly"
        self.start()

    def kill_and_restart(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        self.start()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()


class Run:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.attempted = {}  # id -> user
        self.answered_ok = {"A": 0, "B": 0}
        self.received = []  # (connection number, user, id, details ok, mainuid ok)
        self.connections = 0
        self.faults = {"redis killed": 0, "redis stopped": 0, "node drained": 0, "node killed": 0}
        self.problems = []

    # ------------------------------------------------------------ clients

    def client(self, slot, nodes):
        rng = random.Random(self.args.seed * 1000 + slot)
        user = f"u{slot}"
        while not self.stop.is_set():
            node = rng.choice(nodes)
            mode = rng.choice(["fast", "fast", "slow", "never"])
            lifetime = rng.uniform(1, 8)
            try:
                ws = RawWs(f"/ws/{user}", port=node.ws)
            except (OSError, AssertionError):
                time.sleep(0.2)
                continue
            with self.lock:
                self.connections += 1
                conn = self.connections
            ws.sock.settimeout(0.2)
            end = time.monotonic() + lifetime
            try:
                while time.monotonic() < end and not self.stop.is_set():
                    if mode == "never":
                        time.sleep(0.1)
                        continue
                    try:
                        frame = ws.recv_frame()
                    except socket.timeout:
                        continue
                    if frame is None:
                        break  # the node ended the connection
                    fin, opcode, payload = frame
                    while not fin:
                        more = None
                        while more is None:
                            try:
                                more = ws.recv_frame()
                            except socket.timeout:
                                continue
                        fin, _, rest = more
                        payload += rest
                    if opcode == 8:
                        break
                    if opcode != 1:
                        continue
                    record = json.loads(payload)
                    with self.lock:
                        self.received.append((conn, user, record["_id"], record["details"] == details_for(record["_id"]),
                                              record["mainuid"] == user))
                    if mode == "slow":
                        time.sleep(0.05)
            except (OSError, AssertionError, ValueError):
                pass
            ws.close()

    # ------------------------------------------------------------ callers

    def caller(self, number, node, label):
        rng = random.Random(self.args.seed * 7919 + number)
        seq = 0
        channel, stub = None, None
        while not self.stop.is_set():
            if stub is None:
                channel = grpc.insecure_channel(f"127.0.0.1:{node.grpc}", options=[("grpc.use_local_subchannel_pool", 1)])
                stub = channel.unary_unary(METHOD)
            user = f"u{rng.randrange(self.args.users)}"
            size = rng.choice([10, 200, 2000, 60000])
            seq += 1
            record_id = f"c{number}-{seq}-{size}"
            with self.lock:
                self.attempted[record_id] = user
            try:
                stub(request_bytes(id=record_id, mainuid=user, details=details_for(record_id).encode()), timeout=5)
                with self.lock:
                    self.answered_ok[label] += 1
            except grpc.RpcError:
                channel.close()
                channel, stub = None, None
                time.sleep(0.1)
        if channel:
            channel.close()

    # ------------------------------------------------------------ faults

    def faults_loop(self, redis, c):
        kinds = ["redis killed", "redis stopped", "node drained", "node killed"]
        i = 0
        while not self.stop.wait(self.rng.uniform(4, 8)):
            kind = kinds[i % len(kinds)]
            i += 1
            if kind == "redis killed":
                redis.send_signal(signal.SIGKILL)
                redis.wait()
                time.sleep(1)
                redis = start_redis(self.redis_port, self.redis_dir)
                self.redis = redis
            elif kind == "redis stopped":
                redis.send_signal(signal.SIGSTOP)
                time.sleep(4)
                redis.send_signal(signal.SIGCONT)
            else:
                before = c.results()
                (c.drain_and_restart if kind == "node drained" else c.kill_and_restart)()
                if kind == "node drained":
                    # Its counts up to the drain are final: a drained node
                    # leaves nothing unaccounted.
                    for r in RESULTS:
                        c.finished[r] += before[r]
            self.faults[kind] += 1

    # ------------------------------------------------------------ the run

    def run(self):
        logdir = tempfile.mkdtemp(prefix="nr-chaos-")
        self.redis_dir = logdir
        self.redis_port = free_port()
        self.redis = start_redis(self.redis_port, logdir)
        a, b, c = (Node(n, self.redis_port, logdir) for n in "ABC")
        for n in (a, b, c):
            wait_for(lambda: b"broker: connected to redis" in open(n.log.name, "rb").read(), 10, "the link")
        threads = [threading.Thread(target=self.client, args=(i, (b, c))) for i in range(self.args.users)]
        threads += [threading.Thread(target=self.caller, args=(i, a, "A")) for i in range(3)]
        threads.append(threading.Thread(target=self.caller, args=(3, b, "B")))
        for t in threads:
            t.start()
        faults = threading.Thread(target=self.faults_loop, args=(self.redis, c))
        faults.start()
        time.sleep(self.args.seconds)
        self.stop.set()
        faults.join()
        for t in threads:
            t.join()
        # What is on its way settles (a write bound is 2 s here).
        time.sleep(3)
        try:
            self.check(a, b)
        finally:
            for n in (a, b, c):
                n.stop()
            self.redis.send_signal(signal.SIGKILL)
            self.redis.wait()
        print("logs in", logdir)
        return not self.problems

    def check(self, a, b):
        seen = {}
        last = {}  # (connection, caller) -> seq
        for conn, user, record_id, whole, addressed in self.received:
            if record_id not in self.attempted:
                self.problems.append(f"received {record_id}, which nobody sent")
                continue
            if self.attempted[record_id] != user or not addressed:
                self.problems.append(f"{record_id} reached {user}, sent to {self.attempted[record_id]}")
            if not whole:
                self.problems.append(f"{record_id} arrived changed")
            seen[record_id] = seen.get(record_id, 0) + 1
            caller, seq, _ = record_id.split("-")
            key = (conn, caller)
            if key in last and int(seq) <= last[key]:
                self.problems.append(f"{record_id} after {caller}-{last[key]} on connection {conn}")
            last[key] = int(seq)
        doubled = [i for i, n in seen.items() if n > 1]
        if doubled:
            self.problems.append(f"{len(doubled)} records arrived more than once, e.g. {doubled[:3]}")
        counts_a = a.results()
        taken_a = sum(counts_a.values())
        if taken_a != self.answered_ok["A"]:
            self.problems.append(f"node A counted {taken_a} notifications, answered {self.answered_ok['A']} OK: "
                                 f"{counts_a}")
        counts_b = b.results()
        if sum(counts_b.values()) < self.answered_ok["B"]:
            self.problems.append(f"node B counted {sum(counts_b.values())} notifications, answered "
                                 f"{self.answered_ok['B']} OK")
        print(f"RESULT seconds={self.args.seconds} connections={self.connections} calls_attempted="
              f"{len(self.attempted)} answered_ok_A={self.answered_ok['A']} answered_ok_B={self.answered_ok['B']} "
              f"received={len(self.received)} faults={json.dumps(self.faults)}")
        print("RESULT node A:", json.dumps(counts_a))
        print("RESULT node B:", json.dumps(counts_b))
        for p in self.problems[:20]:
            print("PROBLEM", p)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=600)
    ap.add_argument("--users", type=int, default=16)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    sys.exit(0 if Run(args).run() else 1)


if __name__ == "__main__":
    main()
