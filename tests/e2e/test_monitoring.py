"""The monitoring kit in deploy/: the rules' own unit tests, a real scrape
linted by promtool and holding every metric the rules and the dashboard
query, and a real Prometheus server that scrapes a running relay and
evaluates the rules."""

import json
import re
import shutil
import subprocess
import time
import urllib.parse
import urllib.request
from pathlib import Path

import pytest

from relay import METHOD, RawWs, free_port, relay_channel, request_bytes, wait_for
from test_nodes import Node, Redis, RedisCluster

DEPLOY = Path(__file__).resolve().parents[2] / "deploy"
RULES = DEPLOY / "prometheus" / "notify-relay.rules.yml"
DASHBOARD = DEPLOY / "grafana" / "notify-relay.dashboard.json"
PROMTOOL = shutil.which("promtool") or "/usr/bin/promtool"
PROMETHEUS = shutil.which("prometheus") or "/usr/bin/prometheus"
METRIC = re.compile(r"\b((?:notify_relay|process)_[a-z_]+)\b")


def promtool(*args, cwd=None, stdin=None):
    r = subprocess.run([PROMTOOL, *args], cwd=cwd, input=stdin, capture_output=True, text=True, timeout=120)
    return r.returncode, r.stdout + r.stderr


def test_the_rules_and_the_configuration_pass_promtool():
    code, out = promtool("test", "rules", "notify-relay.rules.test.yml", cwd=DEPLOY / "prometheus")
    assert code == 0, out
    code, out = promtool("check", "config", "prometheus.yml", cwd=DEPLOY / "prometheus")
    assert code == 0, out


def queried_metrics():
    """Every metric name the rules and the dashboard query."""
    rules = RULES.read_text()
    dashboard = json.loads(DASHBOARD.read_text())
    exprs = [t["expr"] for p in dashboard["panels"] for t in p["targets"]]
    exprs.append(dashboard["templating"]["list"][2]["query"]["query"])
    names = set(METRIC.findall(rules)) | {n for e in exprs for n in METRIC.findall(e)}
    assert len(exprs) >= 10 and "notify_relay_delivery_duration_seconds_bucket" in names
    return names


@pytest.mark.parametrize("engine", [Redis, RedisCluster])
def test_a_real_scrape_is_clean_and_has_every_metric_the_rules_and_the_dashboard_query(server_factory, engine):
    redis = engine()  # the broker's families too (a cluster's: per primary)
    try:
        node = Node(server_factory, redis)
        ws = node.connect("mona")
        ws.send_text('{"_id":"hi"}')
        ws.recv_message()
        node.call(id="1", mainuid="mona")
        ws.recv_message()
        with urllib.request.urlopen(f"http://127.0.0.1:{node.ops}/metrics", timeout=3) as r:
            scrape = r.read().decode()
        code, out = promtool("check", "metrics", stdin=scrape)
        assert code == 0 and out == "", out
        samples = {line.split("{")[0].split(" ")[0] for line in scrape.splitlines() if line and line[0] != "#"}
        missing = sorted(n for n in queried_metrics() if n not in samples)
        assert missing == []
        if engine is RedisCluster:
            assert scrape.count("notify_relay_broker_cluster_shard_up{") == redis.primaries
    finally:
        if engine is RedisCluster:
            redis.stop()
        else:
            redis.kill()


def query(port, expr):
    url = f"http://127.0.0.1:{port}/api/v1/query?" + urllib.parse.urlencode({"query": expr})
    with urllib.request.urlopen(url, timeout=3) as r:
        body = json.load(r)
    assert body["status"] == "success", body
    return {tuple(sorted(s["metric"].items())): float(s["value"][1]) for s in body["data"]["result"]}


def test_a_prometheus_server_scrapes_the_relay_and_evaluates_the_rules(server_factory, tmp_path):
    ws_port, grpc_port, ops_port, prom_port = free_port(), free_port(), free_port(), free_port()
    server_factory({"WS_PORT": str(ws_port), "GRPC_PORT": str(grpc_port), "METRICS_ADDR": f"127.0.0.1:{ops_port}"},
                   wait_ports=(ws_port, grpc_port, ops_port))
    config = tmp_path / "prometheus.yml"
    config.write_text(
        "global: {scrape_interval: 1s, evaluation_interval: 1s}\n"
        f"rule_files: ['{RULES}']\n"
        "scrape_configs:\n"
        f"  - job_name: notify-relay\n    static_configs: [{{targets: ['127.0.0.1:{ops_port}']}}]\n")
    prom = subprocess.Popen([PROMETHEUS, f"--config.file={config}", f"--storage.tsdb.path={tmp_path / 'data'}",
                             f"--web.listen-address=127.0.0.1:{prom_port}"],
                            stdout=subprocess.DEVNULL, stderr=open(tmp_path / "prometheus.log", "w"))
    try:
        up = lambda: query(prom_port, 'up{job="notify-relay"}')  # noqa: E731
        wait_for(lambda: prom.poll() is None and _ok(up) and list(up().values()) == [1.0], timeout=30,
                 what="the relay's target up")
        ws = RawWs("/ws/nina", port=ws_port)
        with relay_channel(grpc_port) as ch:
            call = ch.unary_unary(METHOD)
            deadline = time.monotonic() + 4  # several scrapes' worth of deliveries
            i = 0
            while time.monotonic() < deadline:
                assert call(request_bytes(id=f"n{i}", mainuid="nina"), timeout=5) == b""
                ws.recv_message()
                i += 1
                time.sleep(0.05)
        delivered = lambda: query(prom_port, 'rate(notify_relay_notifications_total{result="delivered"}[10s])')  # noqa: E731
        wait_for(lambda: any(v > 0 for v in delivered().values()), timeout=15, what="a rate of deliveries")
        recorded = lambda: query(prom_port, 'notify_relay:notifications:rate5m{result="delivered"}')  # noqa: E731
        wait_for(lambda: any(v > 0 for v in recorded().values()), timeout=15, what="the recorded rate")
        firing = lambda: query(prom_port, 'ALERTS{alertstate="firing"}')  # noqa: E731
        wait_for(lambda: any(("alertname", "NotifyRelayWatchdog") in k for k in firing()), timeout=15,
                 what="the watchdog alert")
        assert not any(("alertname", "NotifyRelayDown") in k for k in firing())
    finally:
        prom.kill()
        prom.wait()


def _ok(f):
    try:
        f()
        return True
    except OSError:
        return False
