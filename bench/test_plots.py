"""bench/plots.py --quick makes its three plots and its table from real runs."""
import csv
import os
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent


def test_the_plots_are_made(tmp_path):
    r = subprocess.run([sys.executable, str(HERE / "plots.py"), "--quick", "--out", str(tmp_path),
                        "--binary", os.environ["NR_BINARY"], "--loadgen", os.environ["NR_LOADGEN"]],
                       capture_output=True, text=True, timeout=540)
    assert r.returncode == 0, r.stdout + r.stderr
    for name in ("latency", "cpu", "memory"):
        png = (tmp_path / f"{name}.png").read_bytes()
        assert png.startswith(b"\x89PNG\r\n\x1a\n") and len(png) > 5000, name
    with open(tmp_path / "results.csv") as f:
        rows = list(csv.DictReader(f))
    kinds = [r["plot"] for r in rows]
    assert kinds == ["latency"] * 2 + ["cpu"] * 2 + ["memory"] * 2
    assert all(float(r["p99_us"]) >= float(r["p50_us"]) > 0 for r in rows if r["plot"] == "latency")
    assert all(float(r["cpu_us"]) > 0 for r in rows if r["plot"] == "cpu")
    assert all(float(r["rss_kib"]) > 0 for r in rows if r["plot"] == "memory")
