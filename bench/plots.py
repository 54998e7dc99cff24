#!/usr/bin/env python3
"""The relay's figures as plots: delivery time percentiles against load,
server CPU per delivery against users held, memory against connections.

    plots.py [--binary build/notify-relay] [--loadgen build/bench/loadgen]
             [--out bench/plots] [--quick]

Each point is one `loadgen` run against a fresh server (one I/O thread):
`deliver --users 100 --inflight C` for C in 1..256 (latency against the
rate it reached), `deliver --random 1 --users U` for U up to 18,000 (CPU per
delivery), `idle --clients N` for N up to 19,000 (resident memory). The
points are written to OUT/results.csv and the plots to OUT/*.png; the
figures in bench/README.md show those of the last sitting. --quick takes a
few small points (for the test command, which checks that the plots are
made, not what they show).

The relay listens on its fixed ports: run this inside a network namespace of
your own (`unshare -n sh -c 'ip link set lo up && bench/plots.py'`).
"""

import argparse
import csv
import os
import subprocess
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cores import results, wait_port  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def run(args, loadgen_args):
    server = subprocess.Popen([args.binary], env={"PATH": os.environ["PATH"], "IO_THREADS": "1"},
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_port(8088, server)
        wait_port(8090, server)
        out = subprocess.run([args.loadgen, *loadgen_args, "--pid", str(server.pid)], capture_output=True,
                             text=True, timeout=600)
        if out.returncode != 0:
            raise SystemExit(f"loadgen {' '.join(loadgen_args)} failed: {out.stderr}")
        return results(out.stdout)
    finally:
        server.kill()
        server.wait()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--binary", default=os.path.join(HERE, "..", "build", "notify-relay"))
    p.add_argument("--loadgen", default=os.path.join(HERE, "..", "build", "bench", "loadgen"))
    p.add_argument("--out", default=os.path.join(HERE, "plots"))
    p.add_argument("--quick", action="store_true")
    args = p.parse_args()
    os.makedirs(args.out, exist_ok=True)
    calls = "3000" if args.quick else "60000"
    inflight = [1, 16] if args.quick else [1, 4, 16, 64, 256]
    users = [100, 1000] if args.quick else [100, 1000, 5000, 18000]
    clients = [200, 1000] if args.quick else [1000, 5000, 10000, 19000]
    rows = []

    for c in inflight:
        r = run(args, ["deliver", "--users", "100", "--calls", calls, "--inflight", str(c), "--channels", "4"])
        rows.append({"plot": "latency", "x": r["delivered_per_s"], "p50_us": r["latency_p50_us"],
                     "p99_us": r["latency_p99_us"], "inflight": c})
        print(f"latency inflight={c}: {r['delivered_per_s']}/s p50 {r['latency_p50_us']} p99 {r['latency_p99_us']} us")
    for u in users:
        r = run(args, ["deliver", "--users", str(u), "--calls", calls, "--inflight", "64", "--channels", "4",
                       "--random", "1"])
        rows.append({"plot": "cpu", "x": u, "cpu_us": r["server_cpu_us_per_delivery"]})
        print(f"cpu users={u}: {r['server_cpu_us_per_delivery']} us per delivery")
    for n in clients:
        r = run(args, ["idle", "--clients", str(n), "--procs", "2"])
        rows.append({"plot": "memory", "x": n, "rss_kib": r["rss_after_kib"],
                     "kib_per_connection": r["kib_per_connection"]})
        print(f"memory clients={n}: {r['kib_per_connection']} KiB per connection")

    fields = ["plot", "x", "inflight", "p50_us", "p99_us", "cpu_us", "rss_kib", "kib_per_connection"]
    with open(os.path.join(args.out, "results.csv"), "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=fields)
        w.writeheader()
        w.writerows(rows)

    def of(name, key):
        return [float(r[key]) for r in rows if r["plot"] == name]

    fig, ax = plt.subplots(figsize=(6, 4))
    ax.plot(of("latency", "x"), of("latency", "p50_us"), "o-", label="p50")
    ax.plot(of("latency", "x"), of("latency", "p99_us"), "s-", label="p99")
    ax.set(xlabel="deliveries per second (100 users)", ylabel="call to record received (µs)", yscale="log",
           title="Delivery time against load")
    ax.legend()
    fig.tight_layout()
    fig.savefig(os.path.join(args.out, "latency.png"), dpi=100)

    fig, ax = plt.subplots(figsize=(6, 4))
    ax.plot(of("cpu", "x"), of("cpu", "cpu_us"), "o-")
    ax.set(xlabel="users held (each call to a random one)", ylabel="server CPU per delivery (µs)", xscale="log",
           title="CPU per delivery against users held", ylim=(0, None))
    fig.tight_layout()
    fig.savefig(os.path.join(args.out, "cpu.png"), dpi=100)

    fig, ax = plt.subplots(figsize=(6, 4))
    ax.plot(of("memory", "x"), [v / 1024 for v in of("memory", "rss_kib")], "o-", label="resident memory (MiB)")
    ax2 = ax.twinx()
    ax2.plot(of("memory", "x"), of("memory", "kib_per_connection"), "s--", color="tab:orange",
             label="per connection (KiB)")
    ax.set(xlabel="idle WebSocket connections", ylabel="resident memory (MiB)", title="Memory against connections")
    ax2.set(ylabel="KiB per connection", ylim=(0, None))
    fig.legend(loc="upper left", bbox_to_anchor=(0.12, 0.88))
    fig.tight_layout()
    fig.savefig(os.path.join(args.out, "memory.png"), dpi=100)


if __name__ == "__main__":
    main()
