#!/usr/bin/env python3
"""CPU per delivery and per echo, and their rates, as the I/O threads grow:
one sitting, two builds alternating.

    cores.py --now build/notify-relay [--before OTHER_BUILD/notify-relay]
             [--loadgen build/bench/loadgen] [--threads 1,2,4] [--users 100,18000]
             [--calls 100000] [--inflight 64] [--channels 4] [--echo-messages 2000] [--rounds 3]
             [--tools 1] [--server-cpus 0-1] [--tool-cpus 2-3]

Each round runs every (threads, users) case once for each build, the builds'
order swapped from one round to the next, a fresh server per run:
`loadgen deliver --users U --calls N --inflight 64 --channels 4` (or the
given --inflight and --channels) and
`loadgen echo --clients 100 --messages M --window 4`, both with the server's
pid, so that its CPU time is read from /proc before and after. A run whose
calls were not all delivered (or whose echoes failed) stops the sitting.
--tools K splits each run's users and calls over K load tools at once, for
a load that one tool cannot make.

At the end: for every case and build the range and median of the server's
CPU per delivery or echo and of its rate, and each median against the same
build's one-thread median. --server-cpus / --tool-cpus pin the server and
the load tool to CPU sets (taskset), so that a sitting on a larger machine
can stand for a smaller one.

The relay listens on its fixed ports: run this inside a network namespace of
your own (`unshare -n sh -c 'ip link set lo up && bench/cores.py ...'`).
"""

import argparse
import os
import re
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from relay import port_open, wait_for  # noqa: E402


def wait_port(port, proc):
    wait_for(lambda: port_open(port) or proc.poll() is not None, timeout=10, what=f"port {port}")
    if proc.poll() is not None:
        raise SystemExit(f"the server ended with status {proc.returncode} before port {port} opened")


def pinned(cpus, argv):
    return (["taskset", "-c", cpus] if cpus else []) + argv


def results(text):
    out = {}
    for line in text.splitlines():
        if line.startswith("RESULT "):
            for key, value in re.findall(r"(\w+)=(\S+)", line):
                out[key] = value
    return out


def one_run(args, binary, threads, case):
    """case: ("deliver", users) or ("echo", clients). Returns (cpu_us, rate).

    With --tools K, K load tools share the case's users (or clients) and
    calls (or messages per client), each with users of its own. Each says
    READY once its users are connected, and all start their calls together
    when every one of them is: a window that overlapped another tool's
    connecting would count that tool's connections too. Each reads the
    server's CPU time over its own window; the longest of them holds the
    others, so the server's CPU per operation is that tool's CPU reading
    over every tool's operations."""
    env = {"PATH": os.environ["PATH"], "IO_THREADS": str(threads)}
    server = subprocess.Popen(pinned(args.server_cpus, [binary]), env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_port(8088, server)
        wait_port(8090, server)
        mode, n = case
        k = args.tools
        each = n // k
        tools = []
        for t in range(k):
            if mode == "deliver":
                argv = [args.loadgen, "deliver", "--users", str(each), "--calls", str(args.calls // k), "--inflight",
                        str(args.inflight), "--channels", str(args.channels), "--user-prefix", f"t{t}u"]
            else:
                argv = [args.loadgen, "echo", "--clients", str(each), "--messages", str(args.echo_messages),
                        "--window", "4", "--user-prefix", f"t{t}e"]
            argv += ["--pid", str(server.pid)] + (["--start-on-stdin", "1"] if k > 1 else [])
            tools.append(subprocess.Popen(pinned(args.tool_cpus, argv), stdin=subprocess.PIPE,
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
        if k > 1:
            for p in tools:
                while (line := p.stdout.readline()) and line != "READY\n":
                    pass
            for p in tools:  # a tool that ended early fails below
                try:
                    p.stdin.write("\n")
                    p.stdin.flush()
                except BrokenPipeError:
                    pass
        runs = []
        for p in tools:
            out, err = p.communicate(timeout=600)
            runs.append((p.returncode, results(out), out + err))
        what = "delivery" if mode == "deliver" else "echo"
        ops_key = "delivered" if mode == "deliver" else "echoes"
        for rc, r, text in runs:
            want = str(args.calls // k) if mode == "deliver" else str(each * args.echo_messages)
            if rc != 0 or r.get(ops_key) != want:
                raise SystemExit(f"a {mode} run failed ({binary}, {threads} threads):\n{text}")
        ops = sum(int(r[ops_key]) for _, r, _ in runs)
        longest = max(runs, key=lambda run: float(run[1]["seconds"]))[1]
        cpu_us = float(longest[f"server_cpu_us_per_{what}"]) * int(longest[ops_key])
        return cpu_us / ops, ops / float(longest["seconds"])
    finally:
        server.kill()
        server.wait()


def span(values, fmt):
    return f"{fmt.format(min(values))}–{fmt.format(max(values))} (median {fmt.format(statistics.median(values))})"


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--now", default=os.path.join(here, "../build/notify-relay"))
    ap.add_argument("--before", default="")
    ap.add_argument("--loadgen", default=os.path.join(here, "../build/bench/loadgen"))
    ap.add_argument("--threads", default="1,2,4")
    ap.add_argument("--users", default="100,18000")
    ap.add_argument("--calls", type=int, default=100000)
    ap.add_argument("--inflight", type=int, default=64)
    ap.add_argument("--channels", type=int, default=4)
    ap.add_argument("--echo-messages", type=int, default=2000)
    ap.add_argument("--tools", type=int, default=1)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--server-cpus", default="")
    ap.add_argument("--tool-cpus", default="")
    args = ap.parse_args()

    builds = [("now", args.now)] + ([("before", args.before)] if args.before else [])
    threads = [int(t) for t in args.threads.split(",")]
    cases = [("deliver", int(u)) for u in args.users.split(",")] + [("echo", 100)]
    seen = {}  # (case, threads, build) -> [(cpu, rate)]
    for rnd in range(args.rounds):
        order = builds if rnd % 2 == 0 else builds[::-1]
        for case in cases:
            for t in threads:
                for name, binary in order:
                    cpu, rate = one_run(args, binary, t, case)
                    seen.setdefault((case, t, name), []).append((cpu, rate))
                    print(f"RUN round={rnd + 1} mode={case[0]} n={case[1]} threads={t} build={name} "
                          f"server_cpu_us={cpu:.2f} per_s={rate:.0f}", flush=True)

    print()
    print("| case | threads | build | server CPU per op, µs | ops/s | CPU against 1 thread | rate against 1 thread |")
    print("|---|---|---|---|---|---|---|")
    for case in cases:
        label = f"{case[0]}, {case[1]} {'users' if case[0] == 'deliver' else 'clients'}"
        for name, _ in builds:
            base = seen.get((case, threads[0], name))
            for t in threads:
                runs = seen[(case, t, name)]
                cpus, rates = [c for c, _ in runs], [r for _, r in runs]
                ratio_cpu = statistics.median(cpus) / statistics.median([c for c, _ in base])
                ratio_rate = statistics.median(rates) / statistics.median([r for _, r in base])
                print(f"| {label} | {t} | {name} | {span(cpus, '{:.2f}')} | {span(rates, '{:,.0f}')} | "
                      f"{ratio_cpu:.2f}× | {ratio_rate:.2f}× |")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
