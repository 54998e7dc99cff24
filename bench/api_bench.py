#!/usr/bin/python3
"""The publisher API measured in one sitting, runs alternating:

  batch     server CPU per recipient: PublishBatch of 1,000 items against
            single SendGrpcNotification calls, on one node (1,000 users)
  wait      Publish across two nodes over Redis (users on B, calls to A's
            API, 64 in flight): the calls' round trips with wait_ms against
            without
  presence  Presence for 1,000 ids held on three nodes, asked of one: time
            per call

  bench/api_bench.py [--runs 3] [--calls 100000]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("NR_BUILD", os.path.join(ROOT, "build"))
RELAY = os.path.join(BUILD, "notify-relay")
LOADGEN = os.path.join(BUILD, "bench", "loadgen")

sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from relay import free_port, port_open, start_redis, wait_for  # noqa: E402


class Node:
    def __init__(self, redis_port=None):
        self.ws, self.grpc, self.api = free_port(), free_port(), free_port()
        env = {"PATH": os.environ["PATH"], "WS_PORT": str(self.ws), "GRPC_PORT": str(self.grpc),
               "API_ADDR": f"127.0.0.1:{self.api}"}
        if redis_port:
            env["REDIS_URL"] = f"redis://127.0.0.1:{redis_port}"
        self.proc = subprocess.Popen([RELAY], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     stdin=subprocess.DEVNULL)
        for port in (self.ws, self.grpc, self.api):
            wait_for(lambda: port_open(port) or self.proc.poll() is not None, 10, f"port {port}")
            if self.proc.poll() is not None:
                sys.exit(f"a node ended with status {self.proc.returncode}")
        if redis_port:
            time.sleep(0.5)  # linked


def loadgen(*args):
    out = subprocess.run([LOADGEN, *map(str, args)], capture_output=True, text=True, timeout=600).stdout
    r = {}
    for line in out.splitlines():
        if line.startswith("RESULT "):
            r.update(dict(kv.split("=", 1) for kv in line.split()[1:]))
    return r


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--calls", type=int, default=100000)
    ap.add_argument("--only", choices=["batch", "wait", "presence"])
    args = ap.parse_args()
    started = []
    workdir = tempfile.mkdtemp(prefix="nr-api-bench-")
    try:
        if args.only in (None, "batch"):
            n = Node()
            started.append(n.proc)
            common = ["--users", 1000, "--calls", args.calls, "--channels", 4, "--ws-port", n.ws, "--pid", n.proc.pid]
            for run in range(args.runs):
                single = loadgen("deliver", *common, "--inflight", 64, "--grpc-port", n.grpc)
                batch = loadgen("deliver", *common, "--inflight", 4, "--api-port", n.api, "--batch", 1000)
                s, b = float(single["server_cpu_us_per_delivery"]), float(batch["server_cpu_us_per_delivery"])
                print(f"batch run {run + 1}: single calls {s:.2f} us/recipient ({single['delivered']} delivered), "
                      f"batches of 1000 {b:.2f} us/recipient ({batch['delivered']} delivered), "
                      f"ratio {b / s:.2f}", flush=True)
            n.proc.kill()
        if args.only in (None, "wait", "presence"):
            rport = free_port()
            redis = start_redis(rport, workdir)
            started.append(redis)
            a, b, c = Node(rport), Node(rport), Node(rport)
            started += [a.proc, b.proc, c.proc]
            if args.only in (None, "wait"):
                common = ["--users", 100, "--calls", args.calls // 4, "--inflight", 64, "--channels", 4,
                          "--ws-port", b.ws, "--api-port", a.api, "--pid", a.proc.pid, "--ws-pid", b.proc.pid]
                for run in range(args.runs):
                    for wait in (0, 1000):
                        r = loadgen("deliver", *common, "--wait-ms", wait)
                        print(f"wait run {run + 1}: wait_ms={wait} call_p50_us={r['call_p50_us']} "
                              f"call_p99_us={r['call_p99_us']} delivered={r['delivered']} "
                              f"answered_delivered={r['answered_delivered']} calls_per_s={r['calls_per_s']}",
                              flush=True)
            if args.only in (None, "presence"):
                holders = []
                for i, node in enumerate((a, b, c)):
                    lo, hi = i * 1000 // 3, (i + 1) * 1000 // 3
                    holders.append(subprocess.Popen([LOADGEN, "idle", "--clients", str(hi - lo), "--first", str(lo),
                                                     "--ws-port", str(node.ws), "--hold", "600"],
                                                    stdout=subprocess.PIPE, text=True))
                for h in holders:
                    h.stdout.readline()  # connected
                started += holders
                time.sleep(1)  # every subscription confirmed
                for run in range(args.runs):
                    for inflight in (1, 16):
                        r = loadgen("presence", "--api-port", a.api, "--ids", 1000, "--calls", 2000, "--inflight",
                                    inflight, "--user-prefix", "idle", "--pid", a.proc.pid)
                        print(f"presence run {run + 1}: inflight={inflight} online={r['online']}/1000 "
                              f"call_p50_us={r['call_p50_us']} call_p99_us={r['call_p99_us']} "
                              f"calls_per_s={r['calls_per_s']} server_cpu_us_per_call={r['server_cpu_us_per_call']}",
                              flush=True)
    finally:
        for p in started:
            p.kill()


if __name__ == "__main__":
    main()
