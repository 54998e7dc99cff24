"""Redis peers of the tests' own: one redis-server, or a Redis Cluster of
six (three primaries, a replica each) made with redis-cli --cluster create,
all on free ports; a plain RESP client; and a watcher of what is published
on users' channels."""
import collections
import os
import signal
import socket
import subprocess
import tempfile
import threading
import time

from relay import free_port, start_redis, wait_for

PREFIX = "notify-relay:u:"


def resp_command(*args):
    out = b"*%d\r\n" % len(args)
    for a in args:
        a = a.encode() if isinstance(a, str) else a
        out += b"$%d\r\n%s\r\n" % (len(a), a)
    return out


class RespConn:
    """A plain RESP client over a socket: commands out, replies parsed."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.settimeout(5)
        self.buf = b""

    def _line(self):
        while b"\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("redis closed the connection")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def _exact(self, n):
        while len(self.buf) < n + 2:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("redis closed the connection")
            self.buf += chunk
        data, self.buf = self.buf[:n], self.buf[n + 2:]
        return data

    def reply(self):
        line = self._line()
        kind, rest = line[:1], line[1:]
        if kind in (b"+", b"-"):
            return rest.decode()
        if kind == b":":
            return int(rest)
        if kind == b"$":
            return None if int(rest) < 0 else self._exact(int(rest))
        if kind == b"*":
            return [self.reply() for _ in range(int(rest))]
        raise AssertionError(f"unexpected reply {line!r}")

    def command(self, *args):
        self.sock.sendall(resp_command(*args))
        return self.reply()

    def close(self):
        self.sock.close()


def command(port, *args):
    """One command on a connection of its own."""
    c = RespConn(port)
    try:
        return c.command(*args)
    finally:
        c.close()


class Redis:
    """One redis-server: the single-Redis engine."""
    primaries = 1

    def __init__(self, *args):
        self.args = list(args)
        self.port = free_port()
        self.dir = tempfile.mkdtemp(prefix="nr-redis-")
        self.start()

    def env(self):
        return {"REDIS_URL": f"redis://127.0.0.1:{self.port}"}

    def start(self):
        self.proc = start_redis(self.port, self.dir, *self.args)

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()

    def numsub(self, user, password=None):
        c = RespConn(self.port)
        try:
            if password is not None:
                assert c.command("AUTH", password) == "OK"
            return c.command("PUBSUB", "NUMSUB", PREFIX + user)[1]
        finally:
            c.close()

    def wait_numsub(self, user, n, timeout=5.0):
        wait_for(lambda: self.numsub(user) == n, timeout, f"{n} subscriber(s) of {user!r}")

    def publish(self, channel, *messages):
        """PUBLISHes each message as an outside party would; Redis's receiver counts."""
        conn = RespConn(self.port)
        try:
            return [conn.command("PUBLISH", channel, m) for m in messages]
        finally:
            conn.close()

    def subscribe(self, conns, channel):
        """Subscribes a watcher's connection (made here) to the user channels,
        by pattern: PUBSUB NUMSUB does not count it."""
        if self.port not in conns:
            conns[self.port] = RespConn(self.port)
            assert conns[self.port].command("PSUBSCRIBE", PREFIX + "*")[0] == b"psubscribe"


class RedisCluster:
    """A Redis Cluster of the test's own: `primaries` primaries with a replica
    each, every node a redis-server on a free port (and a free bus port)."""

    def __init__(self, primaries=3, create=True, node_timeout=1000):
        self.count = primaries
        self.dir = tempfile.mkdtemp(prefix="nr-cluster-")
        self.ports = [free_port() for _ in range(primaries * 2)]
        self.bus = {p: free_port() for p in self.ports}
        self.node_timeout = node_timeout
        self.procs = {}
        self.watched = collections.Counter()  # watchers' subscriptions, by channel
        self.watchers = []
        for p in self.ports:
            self.start_node(p)
        if create:
            self.create()

    @property
    def primaries(self):
        return self.count

    def start_node(self, port):
        d = os.path.join(self.dir, str(port))
        os.makedirs(d, exist_ok=True)
        self.procs[port] = start_redis(port, d, "--cluster-enabled", "yes", "--cluster-port", str(self.bus[port]),
                                       "--cluster-config-file", "nodes.conf",
                                       "--cluster-node-timeout", str(self.node_timeout))

    def create(self):
        subprocess.run(["redis-cli", "--cluster", "create"] + [f"127.0.0.1:{p}" for p in self.ports] +
                       ["--cluster-replicas", "1", "--cluster-yes"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        self.wait_settled()

    def alive(self):
        return [p for p, proc in self.procs.items() if proc.poll() is None]

    def env(self):
        return {"REDIS_CLUSTER": "redis://" + ",".join(f"127.0.0.1:{p}" for p in self.ports[:2])}

    def slots(self, port):
        """Slot ranges and their primary's port, as the node tells them."""
        return sorted((r[0], r[1], r[2][1]) for r in command(port, "CLUSTER", "SLOTS"))

    def wait_settled(self, timeout=30.0):
        """Every live node says the cluster is ok, all tell the same slots, and
        every primary has a replica that is linked to it."""
        def settled():
            try:
                views = [self.slots(p) for p in self.alive()]
                states = [command(p, "CLUSTER", "INFO").decode() for p in self.alive()]
            except (OSError, ConnectionError):
                return False
            if not all("cluster_state:ok" in s for s in states) or any(v != views[0] for v in views):
                return False
            covered = sum(b - a + 1 for a, b, _ in views[0])
            return covered == 16384 and all(self.replica_of(p) for p in self.primary_ports())
        wait_for(settled, timeout, "the cluster to settle")

    def primary_ports(self):
        return sorted({port for _, _, port in self.slots(self.alive()[0])})

    def node_id(self, port):
        return command(port, "CLUSTER", "MYID").decode()

    def replica_of(self, port):
        """The port of a replica linked to the primary (None if none is)."""
        info = command(port, "INFO", "replication").decode()
        for line in info.splitlines():
            if line.startswith("slave0:") and "state=online" in line:
                return int(line.split("port=")[1].split(",")[0])
        return None

    def slot(self, name):
        return command(self.alive()[0], "CLUSTER", "KEYSLOT", name)

    def owner(self, slot):
        for a, b, port in self.slots(self.alive()[0]):
            if a <= slot <= b:
                return port
        return None

    def user_owner(self, user):
        return self.owner(self.slot(PREFIX + user))

    def numsub(self, user):
        """Subscribers of the user's channel, watchers left out."""
        channel = PREFIX + user
        return command(self.user_owner(user), "PUBSUB", "SHARDNUMSUB", channel)[1] - self.watched[channel]

    def wait_numsub(self, user, n, timeout=5.0):
        wait_for(lambda: self.numsub(user) == n, timeout, f"{n} subscriber(s) of {user!r}")

    def publish(self, channel, *messages):
        port = self.owner(self.slot(channel))
        conn = RespConn(port)
        try:
            return [conn.command("SPUBLISH", channel, m) for m in messages]
        finally:
            conn.close()

    def subscribe(self, conns, channel):
        port = self.owner(self.slot(channel))
        if port not in conns:
            conns[port] = RespConn(port)
            self.watchers.append(conns[port])
        assert conns[port].command("SSUBSCRIBE", channel)[0] == b"ssubscribe"
        self.watched[channel] += 1

    def forget_watchers(self):
        """Closes the watchers' connections (a test's end), and waits until
        Redis no longer counts their subscriptions."""
        counts = lambda channel: command(self.owner(self.slot(channel)), "PUBSUB", "SHARDNUMSUB", channel)[1]  # noqa
        before = {channel: counts(channel) for channel in self.watched}
        for c in self.watchers:
            c.sock.shutdown(socket.SHUT_RDWR)  # wakes its thread, blocked reading
            c.close()
        for channel, n in self.watched.items():
            wait_for(lambda: counts(channel) <= before[channel] - n, what="the watchers gone")
        self.watchers.clear()
        self.watched.clear()

    def publishes_received(self, port):
        """The cluster bus's count of pub/sub messages this node was sent by others."""
        info = command(port, "CLUSTER", "INFO").decode()
        for line in info.splitlines():
            if line.startswith("cluster_stats_messages_publish_received:"):
                return int(line.split(":")[1])
        return 0

    def kill(self, port):
        self.procs[port].send_signal(signal.SIGKILL)
        self.procs[port].wait()

    def stop(self):
        for proc in self.procs.values():
            if proc.poll() is None:
                proc.send_signal(signal.SIGKILL)
                proc.wait()


class Watcher:
    """Everything published on the given users' channels, collected by a
    thread per connection (a cluster has no pattern subscriptions: each
    channel is subscribed on the primary that owns it)."""

    def __init__(self, engine, users):
        self.messages = []  # (user, payload)
        self.lock = threading.Lock()
        conns = {}
        for user in users:
            engine.subscribe(conns, PREFIX + user)
        for conn in conns.values():
            conn.sock.settimeout(None)
            threading.Thread(target=self._run, args=(conn,), daemon=True).start()

    def _run(self, conn):
        try:
            while True:
                reply = conn.reply()
                if reply[0] not in (b"pmessage", b"smessage"):
                    continue
                channel, payload = reply[-2:]
                with self.lock:
                    self.messages.append((channel[len(PREFIX):].decode("utf-8", "replace"), payload))
        except (OSError, ConnectionError, ValueError):
            pass

    def of(self, user, kind=None):
        with self.lock:
            return [p for u, p in self.messages if u == user and (kind is None or p.startswith(b"nr1 " + kind))]
