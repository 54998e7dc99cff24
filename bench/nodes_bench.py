#!/usr/bin/python3
"""Several nodes over Redis, measured side by side in one sitting.

For each engine (one redis-server, or a Redis Cluster of three primaries
with a replica each), starts it and two relay nodes on free ports: B holds
the users, A takes calls for them. Alternates local runs (calls to B) and
cross-node runs (calls to A) of `loadgen deliver`, engine after engine, and
prints each run's RESULT lines with the CPU of both nodes and of Redis (of
the primaries, for a cluster). Prints the Redis connections each node
holds.

With --resubscribe N, also holds N idle users on B, and then restarts the
single Redis, or fails a primary of the cluster over to its replica
(--failover takeover, CLUSTER FAILOVER) or kills it (--failover kill), and
reports how long B took to subscribe its users again: for the cluster,
from the moment the replica says it is a primary.

  bench/nodes_bench.py [--engines single,cluster] [--runs 3] [--users 100] [--calls 40000]
                       [--resubscribe 19000] [--failover takeover|kill]
                       [--a-cpus 0-1 --b-cpus 2-3 --tool-cpus 4-7 --io-threads 1]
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
from redis_peers import PREFIX, RedisCluster, command  # noqa: E402
from relay import free_port, port_open, start_redis, wait_for  # noqa: E402


def start_node(link, ws, grpc, err, cpus=None, io_threads=None):
    env = {"PATH": os.environ["PATH"], "WS_PORT": str(ws), "GRPC_PORT": str(grpc), **link}
    if io_threads:
        env["IO_THREADS"] = str(io_threads)
    p = subprocess.Popen((["taskset", "-c", cpus] if cpus else []) + [RELAY], env=env, stdout=subprocess.DEVNULL, stderr=err, stdin=subprocess.DEVNULL)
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


def redis_connections(pid, ports):
    """Established TCP connections of the process to the Redis ports."""
    out = subprocess.run(["ss", "-Htnp", "state", "established"], capture_output=True, text=True).stdout
    peers = {f"127.0.0.1:{p}" for p in ports}
    return sum(1 for line in out.splitlines() if f"pid={pid}," in line and line.split()[3] in peers)


class Setup:
    """An engine and its two nodes."""

    def __init__(self, engine, workdir, args):
        self.engine = engine
        self.workdir = os.path.join(workdir, engine)
        os.makedirs(self.workdir)
        self.procs = []
        if engine == "single":
            self.rport = free_port()
            self.redis = start_redis(self.rport, self.workdir)
            self.procs.append(self.redis)
            self.link = {"REDIS_URL": f"redis://127.0.0.1:{self.rport}"}
            self.ports = [self.rport]
        else:
            self.cluster = RedisCluster()
            self.link = self.cluster.env()
            self.ports = self.cluster.ports
        self.a_ws, self.a_grpc, self.b_ws, self.b_grpc = (free_port() for _ in range(4))
        self.b_log = open(os.path.join(self.workdir, "b.log"), "w+")
        self.a = start_node(self.link, self.a_ws, self.a_grpc, subprocess.DEVNULL, args.a_cpus, args.io_threads)
        self.b = start_node(self.link, self.b_ws, self.b_grpc, self.b_log, args.b_cpus, args.io_threads)
        self.procs += [self.a, self.b]
        time.sleep(1.0)

    def redis_pids(self):
        if self.engine == "single":
            return [self.redis.pid]
        return [self.cluster.procs[p].pid for p in self.cluster.primary_ports()]

    def run(self, kind, args):
        grpc = self.b_grpc if kind == "local" else self.a_grpc
        cmd = (["taskset", "-c", args.tool_cpus] if args.tool_cpus else []) + [LOADGEN, "deliver", "--users", str(args.users), "--calls", str(args.calls), "--inflight",
               str(args.inflight), "--channels", "4", "--ws-port", str(self.b_ws), "--grpc-port", str(grpc),
               "--pid", str(self.b.pid if kind == "local" else self.a.pid), "--ws-pid", str(self.b.pid)]
        pids = self.redis_pids()
        ticks0 = [cpu_ticks(p) for p in pids]
        r = results(subprocess.run(cmd, capture_output=True, text=True, timeout=300).stdout)
        ticks1 = [cpu_ticks(p) for p in pids]
        delivered = int(r.get("delivered", "0") or 0)
        redis_us = (sum(ticks1) - sum(ticks0)) * 1e6 / os.sysconf("SC_CLK_TCK") / max(delivered, 1)
        calling = float(r.get("server_cpu_us_per_delivery", "nan"))
        holding = float(r.get("ws_node_cpu_us_per_delivery", "nan"))
        both = holding if kind == "local" else calling + holding
        return r, calling, holding, both, redis_us

    def stop(self):
        for p in self.procs:
            p.kill()
        if self.engine == "cluster":
            self.cluster.stop()


def key_slot(name):
    """Redis Cluster's slot of a name without a hash tag: CRC16 (XMODEM) mod 16384."""
    crc = 0
    for byte in name.encode():
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021 if crc & 0x8000 else crc << 1) & 0xFFFF
    return crc % 16384


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def resubscribe(s, args):
    idle = subprocess.Popen([LOADGEN, "idle", "--clients", str(args.resubscribe), "--procs", "2", "--hold", "120",
                             "--ws-port", str(s.b_ws), "--pid", str(s.b.pid)], stdout=subprocess.PIPE, text=True)
    print(f"{s.engine}: idle:", idle.stdout.readline().strip(), flush=True)
    time.sleep(5)  # every subscription confirmed
    s.b_log.seek(0, os.SEEK_END)
    if s.engine == "single":
        s.redis.send_signal(signal.SIGKILL)
        s.redis.wait()
        s.redis = start_redis(s.rport, s.workdir)
        s.procs.append(s.redis)
        since = time.monotonic()
        pattern = re.compile(r"broker: (\d+) users subscribed in (\d+) ms")
        need = args.resubscribe
    else:
        c = s.cluster
        primary = c.primary_ports()[0]
        replica = c.replica_of(primary)
        # The idle users whose channels that primary owns (loadgen's ids: idle0, idle1, ...).
        owned = [(a, b) for a, b, p in c.slots(primary) if p == primary]
        need = sum(1 for i in range(args.resubscribe) if any(a <= key_slot(f"{PREFIX}idle{i}") <= b for a, b in owned))
        if args.failover == "kill":
            c.kill(primary)
        else:
            assert command(replica, "CLUSTER", "FAILOVER") == "OK"
        wait_for(lambda: "role:master" in command(replica, "INFO", "replication").decode(), 30, "the takeover")
        since = time.monotonic()
        pattern = re.compile(r"broker: (\d+) users subscribed on redis 127\.0\.0\.1:%d in (\d+) ms" % replica)
        print(f"cluster: {args.failover} of 127.0.0.1:{primary}; {need} of the users are its; "
              f"127.0.0.1:{replica} took over", flush=True)
    found = None
    while time.monotonic() - since < 30 and not found:
        time.sleep(0.005)
        s.b_log.seek(0)
        found = [m for m in pattern.finditer(s.b_log.read())]
        found = found[-1] if found and int(found[-1].group(1)) >= need else None
    took = time.monotonic() - since
    if not found:
        print(f"{s.engine}: resubscribe: not seen within 30 s")
    elif s.engine == "single":
        print(f"single: resubscribe: {found.group(1)} users subscribed {found.group(2)} ms after the link came "
              f"back; {took:.2f} s after Redis restarted (back-off included)", flush=True)
    else:
        print(f"cluster: resubscribe: {found.group(1)} users subscribed on the new primary {found.group(2)} ms "
              f"after its link came up; {took:.3f} s after the replica said it was a primary", flush=True)
    idle.kill()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--engines", default="single,cluster")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--users", type=int, default=100)
    ap.add_argument("--calls", type=int, default=40000)
    ap.add_argument("--inflight", type=int, default=64)
    ap.add_argument("--resubscribe", type=int, default=0)
    ap.add_argument("--failover", choices=("takeover", "kill"), default="takeover")
    # Pinning (taskset lists) and the nodes' I/O threads; unset: as the system runs them.
    ap.add_argument("--a-cpus")
    ap.add_argument("--b-cpus")
    ap.add_argument("--tool-cpus")
    ap.add_argument("--io-threads", type=int)
    args = ap.parse_args()
    workdir = tempfile.mkdtemp(prefix="nr-bench-")
    setups = []
    try:
        for engine in args.engines.split(","):
            setups.append(Setup(engine, workdir, args))
        for s in setups:
            print(f"{s.engine}: redis connections: A {redis_connections(s.a.pid, s.ports)}, "
                  f"B {redis_connections(s.b.pid, s.ports)}", flush=True)
        for run in range(args.runs):
            for kind in ("local", "cross"):
                for s in setups:
                    r, calling, holding, both, redis_us = s.run(kind, args)
                    print(f"{s.engine:7} {kind:5} run {run + 1}: delivered={r.get('delivered')}/{args.calls} "
                          f"per_s={r.get('delivered_per_s')} p50_us={r.get('latency_p50_us')} "
                          f"p99_us={r.get('latency_p99_us')} calling_node_cpu_us={calling:.2f} "
                          f"holding_node_cpu_us={holding:.2f} nodes_cpu_us={both:.2f} "
                          f"redis_cpu_us={redis_us:.2f}", flush=True)
        if args.resubscribe:
            for s in setups:
                resubscribe(s, args)
    finally:
        for s in setups:
            s.stop()


if __name__ == "__main__":
    main()
