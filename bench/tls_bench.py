#!/usr/bin/python3
"""TLS against plain text, in one sitting, runs alternating, a fresh server
for each run (started with the fixed ports: run it in a network namespace
of your own):

  cpu        server CPU per delivery (100 users) and per echo, with and
             without TLS
  handshake  server CPU per connection that opens, upgrades and closes
             (loadgen churn): plain, and with an ECDSA P-256 and an
             RSA-2048 certificate; the difference is the full handshake
  idle       RSS per idle WebSocket connection at 10,000, with and without
             TLS
  flood      echo round trips of 100 established TLS connections alone and
             while new clients hammer the port with handshakes

  bench/tls_bench.py [--runs 3] [--only cpu|handshake|idle|flood]

The certificates are made here with openssl, in a temporary directory.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("NR_BUILD", os.path.join(ROOT, "build"))
RELAY = os.path.join(BUILD, "notify-relay")
LOADGEN = os.path.join(BUILD, "bench", "loadgen")

sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from relay import port_open, wait_for  # noqa: E402


def make_certs(directory):
    """A CA and two server certificates for localhost (ECDSA P-256 and
    RSA-2048) signed by it: ca.pem, ec.pem/ec.key, rsa.pem/rsa.key."""
    def run(*args):
        subprocess.run(["openssl", *args], cwd=directory, check=True, capture_output=True)
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "ca.key",
        "-out", "ca.pem", "-days", "2", "-subj", "/CN=bench CA")
    with open(os.path.join(directory, "ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    for name, kind in (("ec", "ec_paramgen_curve:P-256"), ("rsa", "rsa_keygen_bits:2048")):
        run("req", "-newkey", name if name == "rsa" else "ec", "-pkeyopt", kind, "-nodes", "-keyout", f"{name}.key",
            "-out", f"{name}.csr", "-subj", "/CN=localhost")
        run("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
            "-extfile", "ext", "-out", f"{name}.pem")


# The server runs one I/O thread on two CPUs of its own, the load tool on
# others, as the project's other sittings do.
SERVER_CPUS = os.environ.get("NR_SERVER_CPUS", "0,1")
TOOL_CPUS = os.environ.get("NR_TOOL_CPUS", "2-5")


class Server:
    def __init__(self, certs=None, kind="ec"):
        env = {"PATH": os.environ["PATH"], "IO_THREADS": os.environ.get("NR_IO_THREADS", "1")}
        if certs:
            env.update(TLS_CERT_FILE=os.path.join(certs, f"{kind}.pem"), TLS_KEY_FILE=os.path.join(certs, f"{kind}.key"))
        self.proc = subprocess.Popen(["taskset", "-c", SERVER_CPUS, RELAY], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     stdin=subprocess.DEVNULL)
        for port in (8088, 8090):
            wait_for(lambda: port_open(port) or self.proc.poll() is not None, 10, f"port {port}")
        if self.proc.poll() is not None:
            sys.exit(f"the server ended with status {self.proc.returncode}")
        self.tls = ["--tls-ca", os.path.join(certs, "ca.pem")] if certs else []

    def loadgen(self, *args):
        return loadgen(*args, "--pid", self.proc.pid, *self.tls)

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def loadgen(*args):
    out = subprocess.run(["taskset", "-c", TOOL_CPUS, LOADGEN, *map(str, args)], capture_output=True, text=True, timeout=900).stdout
    r = {}
    for line in out.splitlines():
        if line.startswith("RESULT "):
            r.update(dict(kv.split("=", 1) for kv in line.split()[1:]))
    if not r:
        sys.exit(f"loadgen {' '.join(map(str, args))} gave no result:\n{out}")
    return r


def once(certs, kind, fn):
    s = Server(certs, kind)
    try:
        return fn(s)
    finally:
        s.stop()


def ratio(a, b):
    return f"{a / b:.2f}" if b else "-"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--only", choices=["cpu", "handshake", "idle", "flood"])
    args = ap.parse_args()
    certs = tempfile.mkdtemp(prefix="nr-tls-bench-")
    try:
        make_certs(certs)
        if args.only in (None, "cpu"):
            for run in range(args.runs):
                got = {}
                for name, c in (("plain", None), ("tls", certs)):
                    d = once(c, "ec", lambda s: s.loadgen("deliver", "--users", 100, "--calls", 100000, "--inflight", 64,
                                                          "--channels", 4))
                    e = once(c, "ec", lambda s: s.loadgen("echo", "--clients", 100, "--messages", 2000, "--window", 4))
                    got[name] = (float(d["server_cpu_us_per_delivery"]), float(e["server_cpu_us_per_echo"]),
                                 d["delivered"], e["echoes"])
                p, t = got["plain"], got["tls"]
                print(f"cpu run {run + 1}: delivery {p[0]:.2f} plain, {t[0]:.2f} tls us ({ratio(t[0], p[0])}x; "
                      f"{p[2]}/{t[2]} delivered); echo {p[1]:.2f} plain, {t[1]:.2f} tls us ({ratio(t[1], p[1])}x)",
                      flush=True)
        if args.only in (None, "handshake"):
            for run in range(args.runs):
                got = {}
                for name, c, kind in (("plain", None, "ec"), ("ecdsa", certs, "ec"), ("rsa", certs, "rsa")):
                    r = once(c, kind, lambda s: s.loadgen("churn", "--cycles", 20000, "--concurrency", 16,
                                                          "--report", 100000))
                    got[name] = float(r["server_cpu_us_per_cycle"])
                print(f"handshake run {run + 1}: per connection {got['plain']:.1f} us plain, {got['ecdsa']:.1f} us "
                      f"ECDSA P-256, {got['rsa']:.1f} us RSA-2048: a full handshake costs "
                      f"{got['ecdsa'] - got['plain']:.1f} / {got['rsa'] - got['plain']:.1f} us", flush=True)
        if args.only in (None, "idle"):
            for run in range(args.runs):
                got = {}
                for name, c in (("plain", None), ("tls", certs)):
                    r = once(c, "ec", lambda s: s.loadgen("idle", "--clients", 10000, "--procs", 2))
                    got[name] = (float(r["kib_per_connection"]), r["connected"])
                print(f"idle run {run + 1}: {got['plain'][0]:.2f} KiB plain, {got['tls'][0]:.2f} KiB tls per "
                      f"connection ({got['plain'][1]}/{got['tls'][1]} connected)", flush=True)
        if args.only in (None, "flood"):
            for run in range(args.runs):
                def measure(s, flood):
                    churn = None
                    if flood:
                        churn = subprocess.Popen(["taskset", "-c", TOOL_CPUS, LOADGEN, "churn", "--cycles", "1000000", "--concurrency", "64",
                                                  "--report", "10000000", *s.tls], stdout=subprocess.DEVNULL)
                        time.sleep(1)
                    try:
                        return s.loadgen("echo", "--clients", 100, "--messages", 1000, "--window", 1)
                    finally:
                        if churn:
                            churn.kill()
                            churn.wait()
                alone = once(certs, "ec", lambda s: measure(s, False))
                flooded = once(certs, "ec", lambda s: measure(s, True))
                print(f"flood run {run + 1}: echo p50/p99 {alone['rtt_p50_us']}/{alone['rtt_p99_us']} us alone, "
                      f"{flooded['rtt_p50_us']}/{flooded['rtt_p99_us']} us under a handshake flood "
                      f"({alone['echoes_per_s']} against {flooded['echoes_per_s']} echoes/s)", flush=True)
    finally:
        shutil.rmtree(certs, ignore_errors=True)


if __name__ == "__main__":
    main()
