"""Several relay nodes over a Redis Cluster's sharded pub/sub: real
redis-server processes in cluster mode (three primaries, a replica each) on
free ports, real nodes, slots moved, primaries failed over and killed under
traffic. The deliveries of the several-node suite run on the cluster too
(test_nodes.py, the engine as a parameter)."""
import json
import re
import subprocess
import threading
import time

import pytest

from redis_peers import PREFIX, RedisCluster, command
from relay import SANITIZED, wait_for
from test_nodes import Node, echo_sync, held

# Time bounds, asserted in the plain build only: a sanitizer slows the nodes,
# not what they do (there the tests wait longer and check the rest).
RESUBSCRIBED_WITHIN = 1.0
ANSWERED_WITHIN = 0.5
JOINED_WITHIN = 10.0
WAIT = 10 if not SANITIZED else 60


@pytest.fixture
def cluster():
    """A cluster of the test's own: these tests move its slots and fail it over."""
    c = RedisCluster()
    yield c
    c.stop()


def users_on(cluster, port, n, avoid=(), prefix="u"):
    """n user ids whose channels' slots the primary owns, none of them its
    lowest slot (where the nodes' heartbeat channel for it lives) nor a slot
    in `avoid`."""
    ranges = [(a, b) for a, b, p in cluster.slots(port) if p == port]
    lowest = min(a for a, _ in ranges)
    found, i = [], 0
    while len(found) < n:
        user = f"{prefix}{i}"
        slot = cluster.slot(PREFIX + user)
        if any(a <= slot <= b for a, b in ranges) and slot != lowest and slot not in avoid:
            found.append(user)
        i += 1
    return found


class Stream:
    """Records for one user: called through a node every few milliseconds by
    one thread, read from the user's connection by another as they come."""

    def __init__(self, via, ws, user, every=0.005):
        self.via, self.ws, self.user, self.every = via, ws, user, every
        self.sent, self.slowest, self.ids = 0, 0.0, []
        self.started = []  # when each call began, by id
        self.failures = []
        self.running = True
        self.caller = threading.Thread(target=self._call, daemon=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.caller.start()

    def _call(self):
        while self.running:
            t = time.monotonic()
            self.started.append(t)
            try:
                assert self.via.call(id=str(self.sent), mainuid=self.user) == b""
            except Exception as e:  # noqa: BLE001 (reported by the test)
                self.failures.append(repr(e))
                return
            self.slowest = max(self.slowest, time.monotonic() - t)
            self.sent += 1
            time.sleep(self.every)

    def _read(self):
        self.ws.sock.settimeout(30)
        while True:
            record = json.loads(self.ws.recv_message()[1])
            if record["_id"] == "end":
                return
            # Never a record of another user.
            if record["mainuid"] != self.user:
                self.failures.append(f"{self.user} got a record for {record['mainuid']!r}")
            self.ids.append(int(record["_id"]))

    def stop(self):
        """Stops calling; returns once every record sent has come or was dropped
        (an echo behind them marks the end)."""
        self.running = False
        self.caller.join()
        self.ws.send_text('{"_id":"end"}')
        self.reader.join(30)
        assert not self.reader.is_alive(), f"{self.user}: the echo never came back"
        assert self.failures == [], self.failures

    def whole(self):
        return self.ids == list(range(self.sent))


def settle(affected, unaffected):
    """Stops every stream. The unaffected users got every record in order; the
    last 20 records of each affected user came (sent once it was subscribed
    again)."""
    for s in affected + unaffected:
        s.stop()
    for s in unaffected:
        assert s.whole(), f"{s.user}, not affected by the change, lost records"
    for s in affected:
        assert s.ids[-20:] == list(range(s.sent - 20, s.sent)), (s.user, s.ids[-20:])


def counts(node):
    return {r: node.metric("notify_relay_notifications_total", result=r)
            for r in ("published", "not_connected_anywhere", "broker_unavailable")}


def accounted(caller, streams, failover=False, killed=0):
    """Every call through the caller was published (and then delivered: no
    record Redis took for a subscribed node is lost), or counted as reaching
    nobody or dropped; none came twice. Across a failover, a primary just
    made a replica still takes SPUBLISH, answers 0 receivers and hands the
    message to its shard: some of those counted as reaching nobody came.
    A primary killed outright may have answered a SPUBLISH and died before
    writing the message to its subscriber (it answers the publisher first):
    `killed` such records, at most, were published and never came."""
    for s in streams:
        assert len(set(s.ids)) == len(s.ids), f"{s.user}: a record came twice"
        assert set(s.ids) <= set(range(s.sent))
    c = counts(caller)
    came = sum(len(s.ids) for s in streams)
    assert sum(c.values()) == sum(s.sent for s in streams), c
    if failover:
        assert c["published"] <= came <= c["published"] + c["not_connected_anywhere"], (c, came)
    else:
        assert c["published"] - killed <= came <= c["published"], (c, came)


def resubscribed(cluster, users, port, since, within=RESUBSCRIBED_WITHIN):
    """Waits until the primary has each user's subscription; returns how long
    after `since` the last one came."""
    for u in users:
        wait_for(lambda: command(port, "PUBSUB", "SHARDNUMSUB", PREFIX + u)[1] == 1, timeout=WAIT,
                 what=f"{u} subscribed on {port}")
    took = time.monotonic() - since
    if not SANITIZED:
        assert took <= within, f"subscribed again {took:.2f} s after the change"
    return took


def wait_master(port, timeout=15):
    wait_for(lambda: "role:master" in command(port, "INFO", "replication").decode(), timeout=timeout,
             what=f"{port} to be a primary")


@pytest.mark.parametrize("setting, line", [
    ("redis://", "REDIS_CLUSTER: no host"),
    ("redis://127.0.0.1:7000,", "REDIS_CLUSTER: an empty seed after ','"),
    ("redis://:topsecret@127.0.0.1:0", "REDIS_CLUSTER: the port must be a number from 1 to 65535"),
    ("redis://127.0.0.1:7000/1", "REDIS_CLUSTER: a cluster has only database 0"),
    ("http://127.0.0.1:7000", "REDIS_CLUSTER: expected redis://[[user]:password@]host[:port][/db]"),
])
def test_a_malformed_setting_stops_the_start_with_a_line_naming_it(server_factory, setting, line):
    s = server_factory({"REDIS_CLUSTER": setting}, wait_ports=())
    assert s.wait_exit() == 1
    assert s.stderr().strip().endswith(line)
    assert "topsecret" not in s.stderr()


def test_one_redis_and_a_cluster_at_once_stop_the_start(server_factory, tmp_path):
    f = tmp_path / "cluster"
    f.write_text("redis://127.0.0.1:7000")
    for env in ({"REDIS_URL": "redis://127.0.0.1:6379", "REDIS_CLUSTER": "redis://127.0.0.1:7000"},
                {"REDIS_URL": "redis://127.0.0.1:6379", "REDIS_CLUSTER_FILE": str(f)}):
        s = server_factory(env, wait_ports=())
        assert s.wait_exit() == 1
        assert s.stderr().strip().endswith("REDIS_CLUSTER: set either REDIS_URL or REDIS_CLUSTER, not both")


def test_users_of_every_shard_and_ids_with_braces(server_factory, cluster):
    """Each user's channel is subscribed on the primary that owns its slot,
    as Redis hashes it (the subscription is counted there), hash tags
    included; every call reaches its user from another node."""
    a, b = Node(server_factory, cluster), Node(server_factory, cluster)
    primaries = cluster.primary_ports()
    users = [u for p in primaries for u in users_on(cluster, p, 2)]
    # Braces: "{t}" makes the tag alone the slot; the others hash whole.
    users += ["{team-7}ann", "{team-7}bob", "{}x", "a{b", "}{c}"]
    sockets = {u: b.connect(u) for u in users}
    for u in users:
        cluster.wait_numsub(u, 1)
    assert cluster.slot(PREFIX + "{team-7}ann") == cluster.slot(PREFIX + "{team-7}bob") == cluster.slot("team-7")
    assert {cluster.user_owner(u) for u in users} == set(primaries)
    for i, u in enumerate(users):
        a.call(id=f"r{i}", mainuid=u)
    for i, u in enumerate(users):
        got = json.loads(sockets[u].recv_message()[1])
        assert (got["_id"], got["mainuid"]) == (f"r{i}", u)
        assert echo_sync(sockets[u], "sync") == []
    assert a.metric("notify_relay_notifications_total", result="published") == len(users)


def test_sharded_messages_stay_in_their_shard(server_factory, cluster):
    a, b = Node(server_factory, cluster), Node(server_factory, cluster)
    primaries = cluster.primary_ports()
    home, others = primaries[0], primaries[1:]
    (user,) = users_on(cluster, home, 1)
    ws = held(cluster, b, user)
    bus = lambda p: (cluster.publishes_received(p), shard_publishes_received(p))  # noqa: E731
    before = {p: bus(p) for p in others}
    for i in range(200):
        a.call(id=str(i), mainuid=user)
    assert [json.loads(ws.recv_message()[1])["_id"] for _ in range(200)] == [str(i) for i in range(200)]
    # The nodes' heartbeats go to every primary, each to its own shard: no
    # primary hears another's.
    assert {p: bus(p) for p in others} == before
    # Classic PUBLISH crosses the bus to every node: the check can fail.
    command(home, "PUBLISH", PREFIX + user, b"nr1 R backend\n{}")
    wait_for(lambda: all(cluster.publishes_received(p) > before[p][0] for p in others), what="the bus to carry it")


def shard_publishes_received(port):
    info = command(port, "CLUSTER", "INFO").decode()
    m = re.search(r"cluster_stats_messages_publishshard_received:(\d+)", info)
    return int(m.group(1)) if m else 0


def test_a_slot_moved_under_traffic(server_factory, cluster):
    a, b = Node(server_factory, cluster), Node(server_factory, cluster)
    src, dst = cluster.primary_ports()[:2]
    mover, stayer = users_on(cluster, src, 2)
    slot = cluster.slot(PREFIX + mover)
    streams = [Stream(a, held(cluster, b, u), u) for u in (mover, stayer)]
    time.sleep(0.5)
    src_id, dst_id = cluster.node_id(src), cluster.node_id(dst)
    assert command(dst, "CLUSTER", "SETSLOT", str(slot), "IMPORTING", src_id) == "OK"
    assert command(src, "CLUSTER", "SETSLOT", str(slot), "MIGRATING", dst_id) == "OK"
    assert command(dst, "CLUSTER", "SETSLOT", str(slot), "NODE", dst_id) == "OK"
    assert command(src, "CLUSTER", "SETSLOT", str(slot), "NODE", dst_id) == "OK"
    moved = time.monotonic()  # the old owner has let the channel go
    for p in cluster.primary_ports():
        command(p, "CLUSTER", "SETSLOT", str(slot), "NODE", dst_id)
    resubscribed(cluster, [mover], dst, moved)
    time.sleep(0.5)
    # The stayer's slot is on the same primary.
    settle(streams[:1], streams[1:])
    accounted(a, streams)
    assert b.metric("notify_relay_broker_cluster_resubscriptions_total") >= 1
    assert command(src, "PUBSUB", "SHARDNUMSUB", PREFIX + mover)[1] == 0


def test_a_failover_under_traffic(server_factory, cluster):
    a, b = Node(server_factory, cluster), Node(server_factory, cluster)
    primaries = cluster.primary_ports()
    failing = primaries[0]
    replica = cluster.replica_of(failing)
    moving = users_on(cluster, failing, 3)
    steady = users_on(cluster, primaries[1], 1) + users_on(cluster, primaries[2], 1)
    streams = [Stream(a, held(cluster, b, u), u) for u in moving + steady]
    time.sleep(0.5)
    assert command(replica, "CLUSTER", "FAILOVER") == "OK"
    wait_master(replica)
    took_over = time.monotonic()
    resubscribed(cluster, moving, replica, took_over)
    time.sleep(0.5)
    settle(streams[:len(moving)], streams[len(moving):])
    accounted(a, streams, failover=True)


def test_a_killed_primary_affects_only_its_users_until_its_replica_takes_over(server_factory, cluster):
    a, b = Node(server_factory, cluster), Node(server_factory, cluster)
    primaries = cluster.primary_ports()
    lost = primaries[0]
    replica = cluster.replica_of(lost)
    victims = users_on(cluster, lost, 2)
    steady = users_on(cluster, primaries[1], 1) + users_on(cluster, primaries[2], 1)
    streams = [Stream(a, held(cluster, b, u), u) for u in victims + steady]
    time.sleep(0.3)
    killing = time.monotonic()
    cluster.kill(lost)
    a.server.wait_log(f"broker: lost redis 127.0.0.1:{lost}")
    shard = f"127.0.0.1:{lost}"
    wait_for(lambda: a.metric("notify_relay_broker_cluster_dropped_total", reason="shard_down") > 0,
             what="records for the lost primary's users dropped")
    assert a.metric("notify_relay_broker_cluster_shard_up", shard=shard) == 0
    assert a.metric("notify_relay_broker_up") == 1  # the others are up
    wait_master(replica)
    took_over = time.monotonic()
    resubscribed(cluster, victims, replica, took_over)
    time.sleep(0.5)
    settle(streams[:len(victims)], streams[len(victims):])
    if not SANITIZED:
        for s in streams:
            assert s.slowest <= ANSWERED_WITHIN, f"{s.user}: a call took {s.slowest:.2f} s"
    # A victim's calls go one at a time. Of those begun before the kill,
    # every one came but the last (in flight at the kill) and, had the
    # primary stalled between answering the one before and writing it to
    # its subscriber, that one.
    for s in streams[:len(victims)]:
        begun = sum(1 for t in s.started if t < killing)
        missing = set(range(begun)) - set(s.ids)
        assert missing <= {begun - 2, begun - 1}, (s.user, begun, sorted(missing))
    accounted(a, streams, killed=len(victims))
    # The drops were logged, at most once a second.
    dropped = [line for line in a.server.stderr().splitlines()
               if f"dropped: redis 127.0.0.1:{lost} unreachable" in line]
    assert dropped
    seconds = [line[:19] for line in dropped]
    assert len(seconds) == len(set(seconds)), dropped


def test_a_cluster_started_after_the_nodes_is_joined(server_factory):
    c = RedisCluster(create=False)
    try:
        a, b = (Node(server_factory, c, wait_link=False) for _ in range(2))
        a.server.wait_log("broker: cannot read the cluster's slots from any known node")
        c.create()
        created = time.monotonic()
        wait_for(lambda: all(n.metric("notify_relay_broker_cluster_slots") == 16384 for n in (a, b)), timeout=WAIT,
                 what="the nodes to read the slots")
        users = [u for p in c.primary_ports() for u in users_on(c, p, 1)]
        sockets = {u: b.connect(u) for u in users}
        for u in users:
            c.wait_numsub(u, 1, timeout=WAIT)
        if not SANITIZED:
            assert time.monotonic() - created <= JOINED_WITHIN
        for u in users:
            a.call(id="hello", mainuid=u)
        for u in users:
            assert json.loads(sockets[u].recv_message()[1])["_id"] == "hello"
    finally:
        c.stop()


def test_two_connections_per_primary_and_the_metrics(server_factory, cluster, tmp_path):
    seeds = tmp_path / "cluster"
    seeds.write_text(cluster.env()["REDIS_CLUSTER"])
    a = Node(server_factory, cluster, {"REDIS_CLUSTER_FILE": str(seeds)})
    primaries = cluster.primary_ports()
    out = subprocess.run(["ss", "-Htnp", "state", "established"], capture_output=True, text=True).stdout
    mine = [line for line in out.splitlines() if f"pid={a.server.proc.pid}," in line]
    nodes = {f"127.0.0.1:{p}" for p in cluster.ports}
    to_redis = [line for line in mine if line.split()[3] in nodes]
    assert len(to_redis) == 2 * len(primaries), to_redis
    for p in primaries:
        assert a.metric("notify_relay_broker_cluster_shard_up", shard=f"127.0.0.1:{p}") == 1
    assert a.metric("notify_relay_broker_cluster_slots") == 16384
    assert a.metric("notify_relay_broker_cluster_topology_refreshes_total", result="ok") >= 1
    assert a.metric("notify_relay_broker_cluster_topology_refreshes_total", result="failed") == 0
    assert a.metric("notify_relay_broker_cluster_resubscriptions_total") == 0
    for reason in ("shard_down", "no_primary", "moved"):
        assert a.metric("notify_relay_broker_cluster_dropped_total", reason=reason) == 0
