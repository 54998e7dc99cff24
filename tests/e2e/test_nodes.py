"""Several relay nodes over one Redis: a call on any node reaches the user
on whichever node holds their connection. Real redis-server processes on
free ports, three real nodes."""
import hashlib
import hmac
import json
import select
import signal
import socket
import struct
import tempfile
import threading
import time

import urllib.request

import pytest
from prometheus_client.parser import text_string_to_metric_families

from redis_peers import PREFIX, Redis, RedisCluster, RespConn, Watcher, command  # noqa: F401 (Redis: for other suites)
from relay import METHOD, RawWs, close_code, free_port, record, relay_channel, request_bytes, wait_for

class Node:
    def __init__(self, factory, redis, env=None, wait_link=True):
        self.ws, self.grpc, self.ops = free_port(), free_port(), free_port()
        full = dict(redis.env(), WS_PORT=str(self.ws), GRPC_PORT=str(self.grpc), METRICS_ADDR=f"127.0.0.1:{self.ops}")
        full.update(env or {})
        for name in ("REDIS_URL", "REDIS_CLUSTER"):
            if name + "_FILE" in full:
                del full[name]
        self.server = factory(full, wait_ports=(self.ws, self.grpc, self.ops))
        if wait_link:
            # Linked to every primary (one Redis has one).
            wait_for(lambda: self.server.stderr().count("broker: connected to redis") >= redis.primaries,
                     what="the link to redis")
        self.channel = relay_channel(self.grpc)
        self.stub = self.channel.unary_unary(METHOD)

    def connect(self, user, **kw):
        c = RawWs("/ws/" + user, port=self.ws, **kw)
        return c

    def call(self, timeout=5, **fields):
        return self.stub(request_bytes(**fields), timeout=timeout)

    def metric(self, name, **labels):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.ops}/metrics", timeout=3) as r:
            body = r.read().decode()
        for family in text_string_to_metric_families(body):
            for sample in family.samples:
                if sample.name == name and sample.labels == labels:
                    return sample.value
        raise AssertionError(f"no sample {name} {labels}")


@pytest.fixture(scope="module")
def cluster():
    c = RedisCluster()
    yield c
    c.stop()


@pytest.fixture
def redis(request):
    """One Redis, or (parametrized indirectly with "cluster") the module's
    Redis Cluster: the engine between the nodes."""
    if getattr(request, "param", "single") == "cluster":
        c = request.getfixturevalue("cluster")
        yield c
        c.forget_watchers()
        return
    r = Redis()
    yield r
    if r.proc.poll() is None:
        r.kill()


# The engines a delivery test runs on.
ENGINES = pytest.mark.parametrize("redis", ["single", "cluster"], indirect=True)


@pytest.fixture
def nodes(server_factory, redis):
    return [Node(server_factory, redis) for _ in range(3)]


def publish(redis, channel, *messages):
    """Publishes each message as an outside party would; Redis's receiver counts."""
    return redis.publish(channel, *messages)


def held(redis, node, user):
    """Connects the user to the node; returns once Redis has the node's subscription."""
    c = node.connect(user)
    redis.wait_numsub(user, 1)
    return c


def echo_sync(ws, tag):
    """Sends an echo and returns every record that arrived before it."""
    ws.send_text('{"_id":"%s"}' % tag)
    before = []
    while True:
        got = ws.recv_message()[1].decode()
        if got == record(id=tag):
            return before
        before.append(got)


def next_id(ws, timeout=5.0):
    """The _id of the next record on the connection, waiting for it."""
    ws.sock.settimeout(timeout)
    try:
        return json.loads(ws.recv_message()[1].decode())["_id"]
    finally:
        ws.sock.settimeout(5)


def reachable_again(via, ws, user, since, within=5.0):
    """Calls through `via` until a call reaches the user's connection; only
    probes may arrive meanwhile."""
    probe = 0
    while True:
        probe += 1
        via.call(id=f"probe{probe}", mainuid=user)
        try:
            got = next_id(ws, 0.2)
        except (socket.timeout, TimeoutError):
            assert time.monotonic() - since < within, f"{user} not reachable again"
            continue
        assert got.startswith("probe"), got
        return


FIELDS = dict(id="a91", details="Ann & Bob liked <this> \u00e9\u6f22 \x01", targetid="p7", seconds=1700000000, nanos=5,
              user=("Ann", "ann.png"))


@ENGINES
@pytest.mark.parametrize("case, fields, log", [
    ("record", FIELDS, []),
    ("unencodable", dict(id="far", details="far away", seconds=253402300800),
     ["Error sending notifncation to websocket server: json: cannot encode createdAt: year outside of range [0,9999]"]),
])
def test_a_call_reaches_a_user_on_another_node_with_the_bytes_of_a_local_delivery(redis, nodes, case, fields, log):
    a, b, c = nodes
    carol = held(redis, c, "carol")
    c.call(mainuid="carol", **fields)
    local = carol.recv_message()[1]
    a.call(mainuid="carol", **fields)
    remote = carol.recv_message()[1]
    assert remote == local
    # Once: nothing else came before the echo behind it.
    assert echo_sync(carol, "sync") == []
    line = f"Sending notifjcation to user carol : {fields['details']}\n"
    # Console lines reach their files from the console's own thread, not in
    # step with the socket: each is waited for, then counted.
    wait_for(lambda: c.server.stdout().count(line) >= 2, what="the holding node's lines")
    assert c.server.stdout().count(line) == 2  # the local call and the delivery of the remote one
    wait_for(lambda: a.server.stdout().count(line) >= 1, what="the calling node's line")
    assert a.server.stdout().count(line) == 1  # the call
    assert b.server.stdout().count(line) == 0
    logged = lambda: [m for m in c.server.log_messages() if not m.startswith("broker:")]  # noqa: E731
    wait_for(lambda: len(logged()) >= len(log) * 2, what="the failed writes' lines")
    assert logged() == log * 2


@ENGINES
def test_only_calls_for_users_held_elsewhere_are_published(redis, nodes):
    a, b, _ = nodes
    watcher = Watcher(redis, ["alice", "nobody"])
    alice = held(redis, a, "alice")
    wait_for(lambda: watcher.of("alice", b"A"), what="the announce")
    a.call(id="local", mainuid="alice")
    b.call(id="remote", mainuid="alice")
    assert [alice.recv_message()[1].decode()[:14] for _ in range(2)] == ['{"_id":"local"', '{"_id":"remote']
    wait_for(lambda: watcher.of("alice", b"R"), what="the published record")
    records = watcher.of("alice", b"R")
    assert len(records) == 1 and b'"_id":"remote"' in records[0]
    # A user nobody holds: answered OK, published, delivered nowhere.
    t = time.monotonic()
    assert b.call(id="x", mainuid="nobody") == b""
    assert time.monotonic() - t < 1
    wait_for(lambda: watcher.of("nobody", b"R"), what="the record for nobody")


@ENGINES
def test_a_record_no_node_holds_is_counted_as_not_connected_anywhere(redis, nodes):
    # Redis counts no receiver of the PUBLISH (no watcher listens here).
    a, b, _ = nodes
    erin = held(redis, a, "erin")  # kept open
    assert b.call(id="1", mainuid="erin") == b""
    assert b.call(id="2", mainuid="nobody") == b""
    wait_for(lambda: b.metric("notify_relay_notifications_total", result="not_connected_anywhere") == 1,
             what="the count of records nobody held")
    assert b.metric("notify_relay_notifications_total", result="published") == 1
    assert erin.recv_message()[1].startswith(b'{"_id":"1"')


def test_a_publish_redis_refuses_is_logged_with_redis_own_answer(redis, nodes):
    a, b, _ = nodes
    carol = held(redis, b, "carol")  # kept open
    admin = RespConn(redis.port)
    try:
        # Every connection of the default user may no longer publish.
        assert admin.command("ACL", "SETUSER", "default", "-publish") == "OK"
        assert a.call(id="x", mainuid="carol") == b""
        a.server.wait_log("broker: 1 notifications for users not held here dropped: redis 127.0.0.1:%d refused them: "
                          "NOPERM" % redis.port)
        assert a.metric("notify_relay_notifications_total", result="broker_unavailable") == 1
        assert not any("unreachable" in m for m in a.server.log_messages())
    finally:
        admin.command("ACL", "SETUSER", "default", "+publish")
        admin.close()


@ENGINES
def test_a_newer_connection_on_another_node_takes_the_user(redis, nodes):
    a, b, c = nodes
    watcher = Watcher(redis, ["rita"])
    first = held(redis, a, "rita")
    # A's registration is whole once its announce is out; B's comes after.
    wait_for(lambda: len(watcher.of("rita", b"A")) == 1, what="A's announce")
    second = b.connect("rita")
    # Both announced; A, hearing B's after its own, drops its entry and
    # unsubscribes, leaving B's subscription alone.
    wait_for(lambda: len(watcher.of("rita", b"A")) == 2, what="two announces")
    redis.wait_numsub("rita", 1)
    for i, node in enumerate((a, b, c)):
        node.call(id=f"n{i}", mainuid="rita")
    # (A call is answered once Redis has taken it, so one that goes through
    # Redis may arrive after a later local one.)
    assert sorted(second.recv_message()[1].decode()[:11] for _ in range(3)) == ['{"_id":"n0"', '{"_id":"n1"', '{"_id":"n2"']
    # The older socket stays open, still echoes, and got none of them.
    assert echo_sync(first, "still here") == []
    assert echo_sync(second, "sync") == []
    assert a.server.stdout().count("user rita Disconnected") == 0


@ENGINES
def test_the_same_user_on_two_nodes_at_once_ends_with_one_holder(redis, nodes):
    a, b, c = nodes
    users = [f"twin{i}" for i in range(20)]
    watcher = Watcher(redis, users)
    sockets = {}

    def connect(node, user):
        sockets[(node.ws, user)] = node.connect(user)

    threads = [threading.Thread(target=connect, args=(n, u)) for u in users for n in (a, b)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for u in users:
        # Both nodes announced (each after its subscription was confirmed);
        # from then on the count of subscribers only falls.
        wait_for(lambda: len(watcher.of(u, b"A")) == 2, what=f"two announces of {u}")
        redis.wait_numsub(u, 1)
    for u in users:
        c.call(id="to-" + u, mainuid=u)
    for u in users:
        # Exactly one of the two connections gets it: the other node is no
        # longer subscribed, so nothing can reach it later either.
        pair = [sockets[(n.ws, u)] for n in (a, b)]
        ready = wait_for(lambda: [ws for ws in pair if select.select([ws.sock], [], [], 0)[0] or ws.buf],
                         what=f"the record for {u}")
        assert len(ready) == 1, u
        assert next_id(ready[0]) == "to-" + u
        assert [echo_sync(ws, "sync") for ws in pair] == [[], []]
        assert redis.numsub(u) == 1


@ENGINES
@pytest.mark.parametrize("ids", [
    ["bob", "Bob", "bob%20", "BOB"],  # differ only in case or in a trailing (encoded) space
    ["".join(chr(b) for b in range(0x21, 0x7F) if chr(b) not in "/?#"), "x" * 300, "\u00e9\u6f22\U0001F642"],
])
def test_users_are_told_apart_by_every_byte_of_their_id(redis, nodes, ids):
    sockets = []
    for i, user in enumerate(ids):
        sockets.append(nodes[i % 3].connect(user))
        redis.wait_numsub(user, 1)
    for i, (user, ws) in enumerate(zip(ids, sockets)):
        nodes[i % 3].call(id=f"local{i}", mainuid=user)
        nodes[(i + 1) % 3].call(id=f"remote{i}", mainuid=user)
    for i, (user, ws) in enumerate(zip(ids, sockets)):
        # The local one was written before its call was answered; the remote
        # one comes through Redis.
        local, remote = ws.recv_message()[1].decode(), ws.recv_message()[1].decode()
        assert json.loads(local)["mainuid"] == user
        assert remote == local.replace(f"local{i}", f"remote{i}")
        assert echo_sync(ws, "sync") == []


@ENGINES
def test_one_nodes_records_for_a_user_keep_their_order(redis, nodes):
    a, _, c = nodes
    ws = held(redis, c, "ordered")
    for i in range(1000):
        a.call(id=str(i), mainuid="ordered")
    ids = [ws.recv_message()[1].decode().split('"')[3] for _ in range(1000)]
    assert ids == [str(i) for i in range(1000)]


def test_a_broker_outage_drops_remote_records_and_the_link_comes_back(redis, nodes):
    a, b, _ = nodes
    u1, u2 = held(redis, a, "u1"), held(redis, b, "u2")
    a.call(id="before", mainuid="u2")
    assert next_id(u2) == "before"
    assert a.metric("notify_relay_broker_up") == 1
    assert a.metric("notify_relay_broker_subscriptions") == 1
    assert a.metric("notify_relay_notifications_total", result="published") == 1
    redis.kill()
    wait_for(lambda: any("broker: lost redis" in m for m in a.server.log_messages()), what="A to see the loss")
    # Local deliveries go on; remote ones are answered at once and dropped.
    a.call(id="local", mainuid="u1")
    assert u1.recv_message()[1].decode().startswith('{"_id":"local"')
    for i in range(20):
        t = time.monotonic()
        assert a.call(id=f"lost{i}", mainuid="u2") == b""
        assert time.monotonic() - t < 0.5
    a.server.wait_log("20 notifications for users not held here dropped")
    assert a.metric("notify_relay_broker_up") == 0
    assert a.metric("notify_relay_broker_subscriptions") == 0
    assert a.metric("notify_relay_notifications_total", result="broker_unavailable") == 20
    restarted = time.monotonic()
    redis.start()
    # Every held user is subscribed again and gets remote calls within 5 s.
    for user, via, ws in (("u2", a, u2), ("u1", b, u1)):
        reachable_again(via, ws, user, restarted)
    # Nothing sent during the outage arrived afterwards (late probes may).
    time.sleep(0.5)
    late = [json.loads(g)["_id"] for g in echo_sync(u2, "end")]
    assert all(i.startswith("probe") for i in late), late
    assert a.metric("notify_relay_broker_up") == 1
    assert a.metric("notify_relay_broker_reconnects_total") == 1
    assert a.metric("notify_relay_broker_subscriptions") == 1


@ENGINES
def test_the_others_go_on_when_a_node_dies(redis, nodes):
    a, b, c = nodes
    u1, u3 = held(redis, a, "u1"), held(redis, c, "u3")
    c.server.proc.kill()
    c.server.proc.wait()
    redis.wait_numsub("u3", 0)
    assert b.call(id="to-gone", mainuid="u3") == b""
    b.call(id="on", mainuid="u1")
    assert next_id(u1) == "on"
    assert echo_sync(u1, "sync") == []


def test_a_node_started_before_redis_joins_once_it_is_up(server_factory):
    r = Redis()
    r.kill()  # its port, nobody listening
    try:
        a = Node(server_factory, r, wait_link=False)
        a.server.wait_log(f"broker: cannot reach redis 127.0.0.1:{r.port}: connect: Connection refused; retrying")
        # It serves meanwhile: local deliveries, and OK for the rest.
        u = a.connect("early")
        a.server.wait_stdout("User early connected\n")
        a.call(id="local", mainuid="early")
        assert [json.loads(g)["_id"] for g in echo_sync(u, "s")] == ["local"]
        assert a.call(id="elsewhere", mainuid="nobody") == b""
        r.start()
        a.server.wait_log("broker: connected to redis", timeout=8)
        r.wait_numsub("early", 1)
        b = Node(server_factory, r)
        b.call(id="remote", mainuid="early")
        assert next_id(u) == "remote"
    finally:
        if r.proc.poll() is None:
            r.kill()


def test_a_subscriber_connection_closed_by_redis_is_made_again(redis, nodes):
    a, b, _ = nodes
    u = held(redis, a, "kept")
    # A node logs its link up before its subscriptions reach Redis: wait
    # until all three subscriber connections are there.
    wait_for(lambda: command(redis.port, "CLIENT", "LIST", "TYPE", "pubsub").count(b"\n") >= 3,
             what="three subscriber connections")
    c = RespConn(redis.port)
    try:
        # As Redis does to a subscriber over its output-buffer limit.
        assert c.command("CLIENT", "KILL", "TYPE", "pubsub") >= 3
    finally:
        c.close()
    # Every node's subscriber connection went; each makes its link again.
    for n in nodes:
        n.server.wait_log("broker: lost redis")
        wait_for(lambda: n.server.stderr().count("broker: connected to redis") == 2, what="the link again")
    redis.wait_numsub("kept", 1)
    b.call(id="again", mainuid="kept")
    assert next_id(u) == "again"


def test_a_redis_that_stops_answering_is_noticed_within_seconds(redis, nodes):
    a, b, _ = nodes
    u = held(redis, b, "waiting")
    redis.proc.send_signal(signal.SIGSTOP)  # connections stay open; nothing is answered
    try:
        t = time.monotonic()
        a.server.wait_log("broker: lost redis", timeout=8)
        assert time.monotonic() - t < 5
        assert a.metric("notify_relay_broker_up") == 0
        t = time.monotonic()
        assert a.call(id="dropped", mainuid="waiting") == b""
        assert time.monotonic() - t < 0.5
    finally:
        redis.proc.send_signal(signal.SIGCONT)
    wait_for(lambda: a.metric("notify_relay_broker_up") == 1 and b.metric("notify_relay_broker_up") == 1, 10,
             "both links back")
    redis.wait_numsub("waiting", 1)
    reachable_again(a, u, "waiting", time.monotonic())


def test_a_stuck_client_does_not_stall_the_subscriber_connection(server_factory, redis):
    # No send queue: a delivery to a client that never reads holds the
    # registry lock for its whole write bound (6 s, longer than the time
    # after which a link without heartbeats counts as dead). The node keeps
    # reading Redis meanwhile: its link stays up, and the records behind go
    # out once the write has failed.
    a = Node(server_factory, redis)
    c = Node(server_factory, redis, {"WS_SEND_QUEUE_BYTES": "0", "WS_WRITE_TIMEOUT_MS": "6000"})
    stuck = c.connect("stuck", recv_buffer=4096)
    fine = c.connect("fine")
    redis.wait_numsub("stuck", 1)
    redis.wait_numsub("fine", 1)
    t0 = time.monotonic()
    for i in range(8):
        assert a.call(id=f"big{i}", mainuid="stuck", details=b"d" * 1000000, timeout=10) == b""
    assert a.call(id="fine", mainuid="fine") == b""
    assert time.monotonic() - t0 < 5  # answered once published, not after the 6 s write
    fine.sock.settimeout(20)
    got = fine.recv_message()[1].decode()
    assert json.loads(got)["_id"] == "fine"
    assert time.monotonic() - t0 > 5  # it waited behind the stuck write
    assert "broker: lost redis" not in c.server.stderr()
    assert c.metric("notify_relay_broker_up") == 1
    assert "Error sending notifncation to websocket server: write: i/o timeout" in c.server.log_messages()


@ENGINES
def test_a_draining_node_lets_its_users_go_and_ends_cleanly(server_factory, redis):
    a = Node(server_factory, redis, {"SHUTDOWN_DRAIN_MS": "5000"})
    b = Node(server_factory, redis)
    u = held(redis, a, "leaving")
    a.server.proc.send_signal(signal.SIGTERM)
    fin, opcode, payload = u.recv_frame()
    assert (opcode, close_code(payload)) == (8, 1001)
    u.close()
    assert a.server.wait_exit() == 0
    redis.wait_numsub("leaving", 0)
    assert b.call(id="late", mainuid="leaving") == b""


@pytest.mark.parametrize("taken, family, address, line", [
    ("WS_PORT", socket.AF_INET, "0.0.0.0", "failed to listen: listen tcp4 :{ws}: bind: Address already in use"),
    ("GRPC_PORT", socket.AF_INET6, "::",
     "faild to start grpc server : Faild to listen on port {grpc}: listen tcp :{grpc}: bind: Address already in use"),
])
def test_the_ports_are_the_configured_ones_in_every_line(server_factory, taken, family, address, line):
    ws, grpc_port = free_port(), free_port()
    env = {"WS_PORT": str(ws), "GRPC_PORT": str(grpc_port)}
    s = server_factory(env, wait_ports=(ws, grpc_port))
    assert f"http://127.0.0.1:{ws}" in s.stdout() and f"port {ws})" in s.stdout()
    assert "8088" not in s.stdout()
    s.proc.kill()
    s.proc.wait()
    # The killed server's connections may leave the port in TIME_WAIT: the
    # blocker takes it as the server would (SO_REUSEADDR) and listens, so
    # the next server's bind fails all the same.
    blocker = socket.socket(family)
    blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    blocker.bind((address, ws if taken == "WS_PORT" else grpc_port))
    blocker.listen()
    try:
        s = server_factory(env, wait_ports=())
        assert s.wait_exit() == 1
        assert s.log_messages() == [line.format(ws=ws, grpc=grpc_port)]
    finally:
        blocker.close()


@pytest.mark.parametrize("credentials, via_file, refusal", [
    (":s3cret-pw@", False, None),
    ("default:s3cret%2Dpw@", True, None),  # user and percent-encoded password, from a file
    (":wrong-pw@", False, "WRONGPASS invalid username-password pair or user is disabled."),
    ("", False, "NOAUTH Authentication required."),
])
def test_a_redis_with_a_password(server_factory, tmp_path, credentials, via_file, refusal):
    r = Redis("--requirepass", "s3cret-pw")
    try:
        url = f"redis://{credentials}127.0.0.1:{r.port}"
        env = {"REDIS_URL": url}
        if via_file:
            (tmp_path / "url").write_text(url + "\n")
            env["REDIS_URL_FILE"] = str(tmp_path / "url")
        node = Node(server_factory, r, env, wait_link=refusal is None)
        if refusal is None:
            u = node.connect("pw")
            wait_for(lambda: r.numsub("pw", "s3cret-pw") == 1, what="the subscription")
        else:
            node.server.wait_log(f"broker: cannot reach redis 127.0.0.1:{r.port}: {refusal}; retrying")
            assert node.metric("notify_relay_broker_up") == 0
        for secret in ("s3cret", "wrong-pw"):
            assert secret not in node.server.stderr() + node.server.stdout()
    finally:
        r.kill()


@ENGINES
def test_outside_text_in_a_record_from_redis_is_logged_escaped(redis, nodes):
    # Whoever may publish on the channels can send an error record; its text
    # reaches standard error with its control bytes shown, never written.
    _, b, _ = nodes
    ws = held(redis, b, "dave")
    assert publish(redis, PREFIX + "dave", b"nr1 E backend\nbad\x1b[31m\rred\\x\ndetails") == [1]
    assert ws.recv_message()[1] == b""  # the empty message of a record that did not encode
    b.server.wait_log("Error sending notifncation to websocket server: bad\\x1b[31m\\x0dred\\\\x")
    assert "\x1b" not in b.server.stderr() and "\r" not in b.server.stderr()


@ENGINES
def test_a_forged_announce_from_no_live_node_detaches_nobody(redis, nodes):
    # Whoever may PUBLISH can claim "not-a-node" took alice: no node by that
    # name is heard alive, so alice stays where she is.
    a, b, _ = nodes
    alice = held(redis, a, "alice")
    assert publish(redis, PREFIX + "alice", b"nr1 A not-a-node\n") == [1]
    wait_for(lambda: a.metric("notify_relay_broker_rejected_total", reason="unknown_node") == 1,
             what="the forged announce counted")
    assert redis.numsub("alice") == 1
    b.call(id="still", mainuid="alice")
    assert next_id(alice) == "still"


def signed(secret, channel, kind, node, body=b""):
    """A node message tagged as nodes sharing the secret tag theirs."""
    untagged = b"nr1 %s %s\n%s" % (kind, node, body)
    tag = hmac.new(secret, channel + b"\n" + untagged, hashlib.sha256).hexdigest().encode()
    return b"nr1 %s %s %s\n%s" % (kind, node, tag, body)


@ENGINES
def test_with_a_nodes_secret_only_tagged_messages_count(server_factory, redis, tmp_path):
    secret_file = tmp_path / "node-secret"
    secret_file.write_bytes(b"node-secret\n")
    a, b = (Node(server_factory, redis, {"REDIS_NODE_SECRET_FILE": str(secret_file)}) for _ in range(2))
    dave = held(redis, b, "dave")
    # The nodes understand each other: a record and a replacement.
    a.call(id="via-a", mainuid="dave")
    assert next_id(dave) == "via-a"
    newer = a.connect("dave")
    wait_for(lambda: echo_sync(newer, "s") == [] and redis.numsub("dave") == 1 and
             b.metric("notify_relay_registered_users") == 0, what="the replacement")
    b.call(id="to-newer", mainuid="dave")
    assert next_id(newer) == "to-newer"
    # From outside: untagged, or tagged with a guess, is ignored and counted;
    # tagged with the secret, for this very channel, is delivered.
    channel = (PREFIX + "dave").encode()
    assert publish(redis, channel, b'nr1 R backend\n{"_id":"untagged"}',
                   signed(b"guess", channel, b"R", b"backend", b'{"_id":"guessed"}'),
                   signed(b"node-secret", (PREFIX + "erin").encode(), b"R", b"backend", b'{"_id":"replayed"}'),
                   signed(b"node-secret", channel, b"R", b"backend", b'{"_id":"tagged"}')) == [1] * 4
    assert next_id(newer) == "tagged"
    assert a.metric("notify_relay_broker_rejected_total", reason="bad_tag") == 3
    assert "node-secret" not in a.server.stderr() + a.server.stdout()


# ---- users with several connections (WS_USER_CONNECTIONS) on several nodes

@pytest.fixture
def shared_nodes(server_factory, redis):
    return [Node(server_factory, redis, {"WS_USER_CONNECTIONS": "4"}) for _ in range(3)]


def open_on(node, user, k):
    conns = [node.connect(user) for _ in range(k)]
    for ws in conns:
        assert echo_sync(ws, "hello") == []  # registered
    return conns


@ENGINES
def test_connections_of_one_user_on_two_nodes_all_get_every_call_once(redis, shared_nodes):
    a, b, c = shared_nodes
    watcher = Watcher(redis, ["sam"])
    on_b, on_c = open_on(b, "sam", 2), open_on(c, "sam", 1)
    # Both nodes announced the user; neither gives it up for the other's.
    wait_for(lambda: len(watcher.of("sam", b"A")) == 2, what="two announces")
    redis.wait_numsub("sam", 2)
    callers = (a, b, c, a, b, c)
    for i, node in enumerate(callers):
        node.call(id=f"n{i}", mainuid="sam")
    want = [f"n{i}" for i in range(len(callers))]
    for ws in on_b + on_c:
        # A record from another node may pass a later local one; each
        # arrives once.
        assert sorted(next_id(ws) for _ in want) == want
        assert echo_sync(ws, "sync") == []
    # One message on the user's channel per call, however many connections.
    assert len(watcher.of("sam", b"R")) == len(callers)
    redis.wait_numsub("sam", 2)
    line = "Sending notifjcation to user sam : \n"
    for node, lines in ((a, 2), (b, 6), (c, 6)):  # its calls, and the records of the others' for its connections
        wait_for(lambda: node.server.stdout().count(line) >= lines, what="the nodes' lines")
        assert node.server.stdout().count(line) == lines
        assert "Disconnected" not in node.server.stdout()
    assert b.metric("notify_relay_notifications_total", result="delivered") == 2 * len(callers)
    assert c.metric("notify_relay_notifications_total", result="delivered") == len(callers)
    assert a.metric("notify_relay_notifications_total", result="published") == 2  # held elsewhere
    assert b.metric("notify_relay_notifications_total", result="published") == 0  # delivered here, copied on


def test_a_node_whose_last_connection_of_a_user_ends_leaves_the_others_holding(redis, shared_nodes):
    a, b, c = shared_nodes
    on_b, on_c = open_on(b, "tia", 2), open_on(c, "tia", 1)
    redis.wait_numsub("tia", 2)
    on_c[0].send(8, struct.pack("!H", 1000))
    c.server.wait_stdout("user tia Disconnected\n")
    redis.wait_numsub("tia", 1)
    on_b[0].send(8, struct.pack("!H", 1000))
    b.server.wait_stdout("user tia Disconnected\n")
    a.call(id="after", mainuid="tia")
    # The record comes through Redis: an echo sent now may pass it, so it
    # is waited for first, and nothing else came.
    assert next_id(on_b[1]) == "after"
    assert echo_sync(on_b[1], "sync") == []
    redis.wait_numsub("tia", 1)
    # Redis gone: the node's own connections still get its calls; the copy
    # for the others is dropped and counted.
    redis.kill()
    b.server.wait_log("broker: lost redis")
    b.call(id="local", mainuid="tia")
    assert [json.loads(r)["_id"] for r in echo_sync(on_b[1], "sync2")] == ["local"]
    wait_for(lambda: b.metric("notify_relay_notifications_total", result="broker_unavailable") == 1,
             what="the dropped copy")
