#!/usr/bin/python3
"""Several nodes over one Redis, measured side by side in one sitting.

Starts a redis-server and two relay nodes on free ports: B holds the users,
A takes calls for them. Alternates local runs (calls to B) and cross-node
runs (calls to A) of `loadgen deliver`, and prints each run's RESULT lines
with the CPU of both nodes and of Redis. With --resubscribe N, also holds N
idle users on B, restarts Redis and reports how long B took to subscribe
them all again.

  bench/nodes_bench.py [--runs 3] [--users 100] [--calls 40000] [--resubscribe 19000]
"""
import argparse
import os
import re
import signal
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


def start_node(redis_port, ws, grpc, err):
    env = {"PATH": os.environ["PATH"], "REDIS_URL": f"redis://127.0.0.1:{redis_port}", "WS_PORT": str(ws),
           "GRPC_PORT": str(grpc)}
    p = subprocess.Popen([RELAY], env=env, stdout=subprocess.DEVNULL, stderr=err, stdin=subprocess.DEVNULL)
    for port in (ws, grpc):
        wait_for(lambda: port_open(port) or p.poll() is not None, 10, f"port {port}")
        if p.poll() is not None:
            sys.exit(f"the node for port {port} ended with status {p.returncode}")
    return p


def results(text):
    out = {}
    for line in text.splitlines():
        if line.startswith("RESULT "):
            out.update(dict(kv.split("=", 1) for kv in line.split()[1:]))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--users", type=int, default=100)
    ap.add_argument("--calls", type=int, default=40000)
    ap.add_argument("--inflight", type=int, default=64)
    ap.add_argument("--resubscribe", type=int, default=0)
    args = ap.parse_args()
    workdir = tempfile.mkdtemp(prefix="nr-bench-")
    rport = free_port()
    started = []
    try:
        redis = start_redis(rport, workdir)
        started.append(redis)
        a_ws, a_grpc, b_ws, b_grpc = (free_port() for _ in range(4))
        b_log = open(os.path.join(workdir, "b.log"), "w+")
        a = start_node(rport, a_ws, a_grpc, subprocess.DEVNULL)
        started.append(a)
        b = start_node(rport, b_ws, b_grpc, b_log)
        started.append(b)
        time.sleep(0.5)
        for run in range(args.runs):
            for kind, grpc in (("local", b_grpc), ("cross", a_grpc)):
                cmd = [LOADGEN, "deliver", "--users", str(args.users), "--calls", str(args.calls), "--inflight",
                       str(args.inflight), "--channels", "4", "--ws-port", str(b_ws), "--grpc-port", str(grpc),
                       "--pid", str(b.pid if kind == "local" else a.pid), "--ws-pid", str(b.pid),
                       "--redis-pid", str(redis.pid)]
                r = results(subprocess.run(cmd, capture_output=True, text=True, timeout=300).stdout)
                calling = float(r.get("server_cpu_us_per_delivery", "nan"))
                holding = float(r.get("ws_node_cpu_us_per_delivery", "nan"))
                both = holding if kind == "local" else calling + holding
                print(f"{kind:5} run {run + 1}: delivered={r.get('delivered')}/{args.calls} "
                      f"per_s={r.get('delivered_per_s')} p50_us={r.get('latency_p50_us')} "
                      f"p99_us={r.get('latency_p99_us')} calling_node_cpu_us={calling:.2f} "
                      f"holding_node_cpu_us={holding:.2f} nodes_cpu_us={both:.2f} "
                      f"redis_cpu_us={r.get('redis_cpu_us_per_delivery')}", flush=True)
        if args.resubscribe:
            idle = subprocess.Popen([LOADGEN, "idle", "--clients", str(args.resubscribe), "--procs", "2", "--hold",
                                     "60", "--ws-port", str(b_ws), "--pid", str(b.pid)],
                                    stdout=subprocess.PIPE, text=True)
            line = idle.stdout.readline()
            print("idle:", line.strip(), flush=True)
            time.sleep(3)  # every subscription confirmed
            redis.send_signal(signal.SIGKILL)
            redis.wait()
            b_log.seek(0, os.SEEK_END)
            redis = start_redis(rport, workdir)
            started.append(redis)
            restarted = time.monotonic()
            pattern = re.compile(r"broker: (\d+) users subscribed in (\d+) ms")
            found = None
            while time.monotonic() - restarted < 30 and not found:
                time.sleep(0.02)
                b_log.seek(0)
                found = [m for m in pattern.finditer(b_log.read())]
                found = found[-1] if found and int(found[-1].group(1)) >= args.resubscribe else None
            if not found:
                print("resubscribe: not seen within 30 s")
            else:
                print(f"resubscribe: {found.group(1)} users subscribed {found.group(2)} ms after the link came "
                      f"back; {time.monotonic() - restarted:.2f} s after Redis restarted (back-off included)")
            idle.kill()
    finally:
        for p in started:
            p.kill()


if __name__ == "__main__":
    main()
