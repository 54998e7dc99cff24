"""The publisher API (API_ADDR): Publish, PublishBatch and Presence over gRPC
(grpcio stubs compiled from protos/relay_api.proto) and over HTTP/1.1 with
JSON (http.client and curl), on one listener; on one node and on three nodes
over a real redis-server."""

import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import grpc
import pytest
from google.protobuf import json_format

from relay import (GRPC_PORT, HTTP_PORT, METHOD, SANITIZED, RawWs, free_port, port_open, relay_channel,
                   request_bytes, wait_for)
from test_nodes import Node, Redis, RedisCluster
from test_user_connections import echo_sync

PROTOS = os.path.join(os.path.dirname(__file__), "../../protos")
LINE = "Sending notifjcation to user {} : {}\n"
# A change of presence shows within a second; that bound is asserted in the
# plain build only (a sanitizer slows the server, not the behaviour).
PRESENCE_WITHIN = 1.0 if not SANITIZED else 10.0


@pytest.fixture(scope="module")
def pb():
    """The messages and stubs, compiled from the relay's proto files."""
    out = tempfile.mkdtemp(prefix="nr-api-pb-")
    subprocess.run(["protoc", f"-I{PROTOS}", f"--python_out={out}", f"--grpc_python_out={out}",
                    "--plugin=protoc-gen-grpc_python=/usr/bin/grpc_python_plugin",
                    "Notification.proto", "relay_api.proto"], check=True)
    sys.path.insert(0, out)
    import relay_api_pb2
    import relay_api_pb2_grpc
    return relay_api_pb2, relay_api_pb2_grpc


class Api:
    """One client of the API on a port, in either form; answers as the JSON
    mapping's dicts (every field, defaults included)."""

    def __init__(self, pb, port, form, token=None):
        self.pb, self.stubs = pb
        self.port, self.form, self.token = port, form, token
        self.channel = relay_channel(port)
        self.stub = self.stubs.RelayStub(self.channel)

    def _call(self, name, body, timeout=10):
        if self.form == "http":
            status, answer = http_post(self.port, "/v1/" + {"Publish": "publish", "PublishBatch": "publish-batch",
                                                            "Presence": "presence"}[name], body, token=self.token)
            assert status == 200, answer
            return answer
        request = json_format.ParseDict(body, getattr(self.pb, name + "Request")())
        metadata = [("authorization", f"Bearer {self.token}")] if self.token else None
        reply = getattr(self.stub, name)(request, timeout=timeout, metadata=metadata)
        return json_format.MessageToDict(reply, including_default_value_fields=True)

    def publish(self, mainuid, id="", wait_ms=0, **fields):
        return self._call("Publish", {"notification": {"_id": id, "mainuid": mainuid, **fields}, "waitMs": wait_ms})

    def batch(self, items, timeout=30):
        return self._call("PublishBatch", {"items": items}, timeout)["results"]

    def presence(self, users):
        return {u["userId"]: (u["localConnections"], u["nodes"]) for u in self._call("Presence", {"userIds": users})["users"]}


def http_post(port, path, body, content_type="application/json", token=None, method="POST", raw=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    headers = {}
    if content_type is not None:
        headers["Content-Type"] = content_type
    if token:
        headers["Authorization"] = f"Bearer {token}"
    data = raw if raw is not None else (json.dumps(body) if body is not None else None)
    c.request(method, path, data, headers)
    r = c.getresponse()
    text = r.read()
    c.close()
    answer = json.loads(text) if text else None
    if r.status == 405:
        answer = (answer, r.getheader("Allow"))
    return r.status, answer


def answer(local=0, nodes=0, delivered=0, complete=True):
    return {"localConnections": local, "nodes": nodes, "delivered": delivered, "complete": complete}


@pytest.fixture
def api_port():
    return free_port()


@pytest.fixture(params=["grpc", "http"])
def form(request):
    return request.param


def single(server_factory, port, env=None):
    full = {"API_ADDR": f"127.0.0.1:{port}"}
    full.update(env or {})
    return server_factory(full, wait_ports=(HTTP_PORT, GRPC_PORT, port))


# ---- one node

def test_publish_says_where_the_record_went(server_factory, pb, api_port, form):
    server = single(server_factory, api_port, {"WS_USER_CONNECTIONS": "4"})
    api = Api(pb, api_port, form)
    alone = RawWs("/ws/ann")
    tabs = [RawWs("/ws/tom") for _ in range(3)]
    for ws in [alone] + tabs:
        assert echo_sync(ws) == []
    cases = [
        ("connected, waited for", "ann", 200, answer(local=1, delivered=1)),
        ("absent", "nobody", 200, answer()),
        ("absent, waited for", "nobody", 200, answer()),
        ("three connections", "tom", 200, answer(local=3, delivered=3)),
    ]
    for what, user, wait, want in cases:
        assert api.publish(user, id=what, wait_ms=wait) == want, what
    assert echo_sync(alone) == ["connected, waited for"]
    for ws in tabs:
        assert echo_sync(ws) == ["three connections"]
    # Each call printed the delivery's console line, as SendGrpcNotification does.
    for what, user, _, _ in cases:
        assert LINE.format(user, "") in server.stdout()
    # Without a wait the answer still counts the connection it went to.
    got = api.publish("ann", id="no wait")
    assert got["localConnections"] == 1 and got["nodes"] == 0
    assert echo_sync(alone) == ["no wait"]


def test_a_record_from_the_api_is_byte_for_byte_a_record_from_send_grpc_notification(server_factory, pb, api_port, form):
    server = single(server_factory, api_port)
    ws = RawWs("/ws/bea")
    assert echo_sync(ws) == []
    relay_channel().unary_unary(METHOD)(request_bytes(id="x1", details="d \u00e9\u2028<", mainuid="bea", targetid="t",
                                                      isreded=True, seconds=1700000000, user=("N", "a.png")),
                                        timeout=5)
    via_method = ws.recv_message()[1]
    api = Api(pb, api_port, form)
    got = api.publish("bea", wait_ms=100, _id="x1", deatils="d \u00e9\u2028<", targetid="t", isreded=True,
                      createdAt="2023-11-14T22:13:20Z", user={"name": "N", "avatar": "a.png"})
    assert got == answer(local=1, delivered=1)
    assert ws.recv_message()[1] == via_method
    assert server.stdout().count(LINE.format("bea", "d \u00e9\u2028<")) == 2


def test_a_stuck_client_is_answered_at_the_wait_with_its_write_not_ended(server_factory, pb, api_port, form):
    single(server_factory, api_port)
    stuck = RawWs("/ws/sid", recv_buffer=4096)
    assert echo_sync(stuck) == []
    api = Api(pb, api_port, form)
    # Records until the socket buffers are full and one waits in the send
    # queue (its write not done within 50 ms): what comes next waits behind
    # it, the queue far from its bound.
    fill_the_way(api, "sid")
    start = time.monotonic()
    got = api.publish("sid", id="second", wait_ms=400, deatils="small")
    took = time.monotonic() - start
    assert got == answer(local=1, delivered=0, complete=False)
    assert took >= 0.4
    if not SANITIZED:
        assert took < 2.0


def test_a_batch_delivers_every_item_in_order_with_its_result_in_place(server_factory, pb, api_port, form):
    single(server_factory, api_port)
    users = [f"b{i}" for i in range(5)]
    conns = {u: RawWs("/ws/" + u) for u in users[:4]}  # b4 is not connected
    for ws in conns.values():
        assert echo_sync(ws) == []
    items = [{"notification": {"_id": f"{u}-{k}", "mainuid": u}, "waitMs": 200} for k in range(20) for u in users]
    api = Api(pb, api_port, form)
    results = api.batch(items)
    assert results == [answer(local=1, delivered=1) if it["notification"]["mainuid"] != "b4" else answer()
                       for it in items]
    for u, ws in conns.items():
        assert echo_sync(ws) == [f"{u}-{k}" for k in range(20)]
    assert api.batch([]) == []


def test_presence_counts_this_nodes_connections(server_factory, pb, api_port, form):
    single(server_factory, api_port, {"WS_USER_CONNECTIONS": "3"})
    api = Api(pb, api_port, form)
    assert api.presence(["ida", "joe", ""]) == {"ida": (0, 0), "joe": (0, 0), "": (0, 0)}
    tabs = [RawWs("/ws/ida") for _ in range(2)]
    for ws in tabs:
        assert echo_sync(ws) == []
    assert api.presence(["ida", "joe"]) == {"ida": (2, 0), "joe": (0, 0)}
    tabs[0].close()
    wait_for(lambda: api.presence(["ida"]) == {"ida": (1, 0)}, timeout=PRESENCE_WITHIN, what="one connection left")


# ---- errors and the token

BAD_JSON = [
    ("malformed", "/v1/publish", '{"notification":', "application/json", 400, None),
    ("unknown field", "/v1/publish", '{"notification":{}, "bogus":1}', "application/json", 400, "bogus"),
    ("wrong type", "/v1/publish", '{"waitMs":"soon"}', "application/json", 400, "wait_ms"),
    ("wait too long", "/v1/publish", '{"waitMs":60001}', "application/json", 400, "wait_ms"),
    ("batch too long", "/v1/publish-batch", json.dumps({"items": [{}] * 10001}), "application/json", 400, "items"),
    ("ids too many", "/v1/presence", json.dumps({"userIds": ["u"] * 10001}), "application/json", 400, "user_ids"),
    ("no type", "/v1/publish", "{}", None, 415, None),
    ("text type", "/v1/publish", "{}", "text/plain", 415, None),
    ("unknown path", "/v1/publishes", "{}", "application/json", 404, None),
]


def test_every_http_error_has_its_status_and_a_json_object_naming_the_field(server_factory, api_port):
    single(server_factory, api_port)
    for what, path, body, ctype, status, field in BAD_JSON:
        got_status, got = http_post(api_port, path, None, content_type=ctype, raw=body.encode())
        assert got_status == status, what
        assert set(got) == {"error"} and isinstance(got["error"], str), what
        if field:
            assert field in got["error"].replace("waitMs", "wait_ms"), (what, got)
    # Proto names are accepted as JSON names are, and a charset too.
    status, got = http_post(api_port, "/v1/publish", {"notification": {"mainuid": "z"}, "wait_ms": 1},
                            content_type="application/json; charset=utf-8")
    assert (status, got) == (200, answer())
    status, (got, allow) = http_post(api_port, "/v1/publish", None, method="GET")
    assert status == 405 and allow == "POST" and "error" in got
    # A body over 4 MiB.
    status, got = http_post(api_port, "/v1/publish", None, raw=b'{"x":"' + b"a" * (4 << 20) + b'"}')
    assert status == 413 and "error" in got
    # The same over curl, a client the API's users have.
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "-H",
                          "Content-Type: application/json", "-d", '{"userIds":["a"]}',
                          f"http://127.0.0.1:{api_port}/v1/presence"], capture_output=True, text=True, timeout=10)
    assert out.stdout == "200"


def test_a_client_that_waits_for_100_continue_gets_it_before_it_sends_its_body(server_factory, api_port):
    # curl does this for large bodies (a batch of thousands of items).
    single(server_factory, api_port)
    body = json.dumps({"userIds": ["a", "b"]}).encode()
    with socket.create_connection(("127.0.0.1", api_port), timeout=5) as s:
        s.sendall(b"POST /v1/presence HTTP/1.1\r\nHost: relay\r\nContent-Type: application/json\r\n"
                  b"Expect: 100-continue\r\nContent-Length: %d\r\n\r\n" % len(body))
        assert s.recv(4096) == b"HTTP/1.1 100 Continue\r\n\r\n"
        s.sendall(body)
        got = b""
        while b"\r\n\r\n" not in got or not got.endswith(b"}]}"):
            chunk = s.recv(4096)
            assert chunk, got
            got += chunk
    assert got.startswith(b"HTTP/1.1 200 OK\r\n")
    assert got.endswith(b'{"users":[{"userId":"a","localConnections":0,"nodes":0},'
                        b'{"userId":"b","localConnections":0,"nodes":0}]}')


def test_over_long_lists_and_unknown_methods_over_grpc(server_factory, pb, api_port):
    single(server_factory, api_port)
    msgs, stubs = pb
    stub = stubs.RelayStub(relay_channel(api_port))
    for call, request in ((stub.PublishBatch, msgs.PublishBatchRequest(items=[msgs.PublishRequest()] * 10001)),
                          (stub.Presence, msgs.PresenceRequest(user_ids=["u"] * 10001)),
                          (stub.Publish, msgs.PublishRequest(wait_ms=60001))):
        with pytest.raises(grpc.RpcError) as e:
            call(request, timeout=10)
        assert e.value.code() == grpc.StatusCode.INVALID_ARGUMENT
    # SendGrpcNotification is not served here, nor the API on port 8090.
    with pytest.raises(grpc.RpcError) as e:
        relay_channel(api_port).unary_unary(METHOD)(request_bytes(mainuid="u"), timeout=5)
    assert e.value.code() == grpc.StatusCode.UNIMPLEMENTED
    with pytest.raises(grpc.RpcError) as e:
        stubs.RelayStub(relay_channel(GRPC_PORT)).Presence(msgs.PresenceRequest(), timeout=5)
    assert e.value.code() == grpc.StatusCode.UNIMPLEMENTED


def test_with_a_caller_token_every_request_needs_it(server_factory, pb, api_port, form):
    single(server_factory, api_port, {"GRPC_AUTH_TOKEN": "s3cret-token"})
    good = Api(pb, api_port, form, token="s3cret-token")
    assert good.presence(["a"]) == {"a": (0, 0)}
    for token in (None, "wrong"):
        bad = Api(pb, api_port, form, token=token)
        if form == "http":
            status, got = http_post(api_port, "/v1/presence", {"userIds": ["a"]}, token=token)
            assert status == 401 and got == {"error": "missing or invalid token"}
        else:
            with pytest.raises(grpc.RpcError) as e:
                bad.presence(["a"])
            assert e.value.code() == grpc.StatusCode.UNAUTHENTICATED


def test_unset_no_listener_and_a_bad_address_stops_the_process(server_factory, api_port):
    server = server_factory({})
    assert not port_open(api_port)

    for value in ("nonsense", "127.0.0.1:99999", "999.1.1.1:80"):
        s = server_factory({"API_ADDR": value}, wait_ports=())
        assert s.wait_exit() == 1
        assert f'API_ADDR: expected host:port, got "{value}"' in s.stderr()


def test_a_port_that_cannot_be_opened_ends_the_start(server_factory, api_port):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", api_port))
        taken.listen()
        s = server_factory({"API_ADDR": f"127.0.0.1:{api_port}"}, wait_ports=())
        assert s.wait_exit() == 1
    assert f"api: listen tcp 127.0.0.1:{api_port}: bind: Address already in use" in s.stderr()


def fill_the_way(api, user):
    """Records until one waits in the user's send queue (the client reads nothing)."""
    for i in range(40):
        if api.publish(user, id=f"fill-{i}", wait_ms=50, deatils="x" * 200000)["delivered"] == 0:
            return
    raise AssertionError("the way to the client never filled")


def publish_in_background(api, user, wait_ms, details):
    answers = []

    def publish():
        try:
            answers.append(api.publish(user, id=details, wait_ms=wait_ms, deatils=details))
        except Exception as e:  # the connection ended without an answer
            answers.append(e)

    t = threading.Thread(target=publish)
    t.start()
    return t, answers


def test_a_drain_answers_a_waiting_publish(server_factory, pb, api_port, form):
    server = single(server_factory, api_port, {"SHUTDOWN_DRAIN_MS": "5000"})
    stuck = RawWs("/ws/sue", recv_buffer=4096)
    assert echo_sync(stuck) == []
    api = Api(pb, api_port, form)
    fill_the_way(api, "sue")
    t, answers = publish_in_background(api, "sue", 600, "late")
    server.wait_stdout(LINE.format("sue", "late"))  # on its way, and waiting
    server.proc.send_signal(signal.SIGTERM)
    if form == "grpc":  # the client and the caller's one connection
        server.wait_log("drain: SIGTERM received: listeners closed, asking 2 connections to end within 5000 ms")
    assert server.wait_exit(timeout=15) == 0
    t.join(timeout=10)
    assert answers == [answer(local=1, delivered=0, complete=False)]


# ---- three nodes over Redis

@pytest.fixture(scope="module")
def cluster():
    c = RedisCluster()
    yield c
    c.stop()


@pytest.fixture
def api_nodes(server_factory, request):
    """Three nodes with the API over one Redis, or (parametrized indirectly
    with "cluster") over the module's Redis Cluster."""
    on_cluster = getattr(request, "param", "single") == "cluster"
    redis = request.getfixturevalue("cluster") if on_cluster else Redis()
    ports = [free_port() for _ in range(3)]
    nodes = [Node(server_factory, redis, {"API_ADDR": f"127.0.0.1:{p}"}) for p in ports]
    for n, p in zip(nodes, ports):
        wait_for(lambda: port_open(p), what="the API port")
        n.api_port = p
    yield redis, nodes
    if not on_cluster:
        redis.kill()


@pytest.mark.parametrize("api_nodes", ["single", "cluster"], indirect=True)
def test_publish_to_a_user_on_another_node_waits_for_its_report(pb, api_nodes, form):
    redis, (a, b, c) = api_nodes
    ws = b.connect("kim")
    assert echo_sync(ws) == []
    redis.wait_numsub("kim", 1)
    api = Api(pb, a.api_port, form)
    assert api.publish("kim", id="k1", wait_ms=2000) == answer(nodes=1, delivered=1)
    assert echo_sync(ws) == ["k1"]  # written before the answer
    assert api.publish("kim", id="k2")["nodes"] == 1  # no wait: handed on, not known written
    assert json.loads(ws.recv_message()[1])["_id"] == "k2"  # through Redis: an echo might pass it
    assert api.publish("nobody-anywhere", wait_ms=500) == answer()
    assert echo_sync(ws) == []
    # On the holder itself: local, and nobody else.
    assert Api(pb, b.api_port, form).publish("kim", id="k3", wait_ms=500) == answer(local=1, delivered=1)
    assert echo_sync(ws) == ["k3"]


def test_a_node_that_drains_lets_a_publish_waiting_for_another_node_go_at_the_drains_end(server_factory, pb, form):
    # The holder's client reads nothing: its report does not come within
    # the wait, and the drain ends first. Each record waits on the holder,
    # so each fill is answered at its wait: the holder's own API fills.
    redis = Redis()
    try:
        api_port, b_api = free_port(), free_port()
        a = Node(server_factory, redis, {"API_ADDR": f"127.0.0.1:{api_port}", "SHUTDOWN_DRAIN_MS": "300"})
        b = Node(server_factory, redis, {"API_ADDR": f"127.0.0.1:{b_api}"})
        wait_for(lambda: port_open(api_port) and port_open(b_api), what="the API ports")
        stuck = b.connect("ute", recv_buffer=4096)
        assert echo_sync(stuck) == []
        redis.wait_numsub("ute", 1)
        fill_the_way(Api(pb, b_api, form), "ute")
        api = Api(pb, api_port, form)
        t, answers = publish_in_background(api, "ute", 20000, "late")
        a.server.wait_stdout(LINE.format("ute", "late"))
        start = time.monotonic()
        a.server.proc.send_signal(signal.SIGTERM)
        assert a.server.wait_exit(timeout=30) == 0
        took = time.monotonic() - start
        t.join(timeout=30)
        assert len(answers) == 1 and not isinstance(answers[0], dict), answers
        if not SANITIZED:
            assert took < 5  # not held for the wait
    finally:
        redis.kill()


def test_a_user_with_connections_on_two_nodes_is_counted_on_both(server_factory, pb, form):
    redis = Redis()
    try:
        ports = [free_port(), free_port()]
        a, b = (Node(server_factory, redis, {"API_ADDR": f"127.0.0.1:{p}", "WS_USER_CONNECTIONS": "4"})
                for p in ports)
        wait_for(lambda: all(port_open(p) for p in ports), what="the API ports")
        tabs = [a.connect("viv"), b.connect("viv"), b.connect("viv")]
        for ws in tabs:
            assert echo_sync(ws) == []
        redis.wait_numsub("viv", 2)
        api = Api(pb, ports[0], form)
        # Here one, on b two: b reports both written; a's own copy coming
        # back through Redis is not another node.
        assert api.publish("viv", id="v1", wait_ms=2000) == answer(local=1, nodes=1, delivered=3)
        for ws in tabs:
            assert echo_sync(ws) == ["v1"]
        assert api.presence(["viv"]) == {"viv": (1, 1)}
        assert Api(pb, ports[1], form).presence(["viv"]) == {"viv": (2, 1)}
    finally:
        redis.kill()


@pytest.mark.parametrize("api_nodes", ["single", "cluster"], indirect=True)
def test_presence_on_two_nodes_follows_connects_and_disconnects(pb, api_nodes, form):
    redis, (a, b, c) = api_nodes
    via_a, via_b = Api(pb, a.api_port, form), Api(pb, b.api_port, form)
    assert via_a.presence(["lea", "max"]) == {"lea": (0, 0), "max": (0, 0)}
    ws = b.connect("lea")
    assert echo_sync(ws) == []
    wait_for(lambda: via_a.presence(["lea", "max"]) == {"lea": (0, 1), "max": (0, 0)}, timeout=PRESENCE_WITHIN, what="lea on b")
    assert via_b.presence(["lea"]) == {"lea": (1, 0)}
    ws.close()
    wait_for(lambda: via_a.presence(["lea"]) == {"lea": (0, 0)} and via_b.presence(["lea"]) == {"lea": (0, 0)},
             timeout=PRESENCE_WITHIN, what="lea gone")


def test_a_batch_of_10000_to_1000_users_over_three_nodes(pb, api_nodes):
    redis, nodes = api_nodes
    users = [f"user-{i}" for i in range(1000)]
    where = {u: nodes[i % 3] for i, u in enumerate(users)}
    conns = {u: where[u].connect(u) for u in users}
    for ws in conns.values():
        assert echo_sync(ws) == []
    wait_for(lambda: all(n == 1 for n in redis_numsub(redis, users)), timeout=10, what="every user subscribed")
    items = [{"notification": {"_id": f"{k}", "mainuid": u}, "waitMs": 5000} for k in range(10) for u in users]
    api = Api(pb, nodes[0].api_port, "grpc")
    results = api.batch(items, timeout=60)
    assert len(results) == len(items)
    for it, r in zip(items, results):
        here = where[it["notification"]["mainuid"]] is nodes[0]
        assert r == (answer(local=1, delivered=1) if here else answer(nodes=1, delivered=1)), it
    for u, ws in conns.items():
        assert echo_sync(ws) == [str(k) for k in range(10)], u


def redis_numsub(redis, users):
    from test_nodes import PREFIX, RespConn
    c = RespConn(redis.port)
    try:
        reply = c.command("PUBSUB", "NUMSUB", *[PREFIX + u for u in users])
        return reply[1::2]
    finally:
        c.close()
