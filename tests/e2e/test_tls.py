"""TLS on the WebSocket/HTTP, gRPC and metrics ports: the settings' checks,
real clients (Python's ssl, grpcio, openssl s_client), mutual TLS on the gRPC
port, the handshake's bounds, and certificates reloaded under open
connections. Every key and certificate is made here, with openssl."""

import base64
import hashlib
import json
import os
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import threading
import time
import urllib.request

import grpc
import pytest

from test_publisher_api import pb  # noqa: F401  (a fixture: the API's messages and stubs)
from relay import (GRPC_PORT, HTTP_PORT, METHOD, RawWs, SANITIZED, close_code, free_port, port_open, record,
                   request_bytes, wait_for)


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


class Pki:
    """A CA for the server, one for gRPC callers, an unrelated one, and the
    keys and certificates they sign, in one directory."""

    def __init__(self, root):
        self.root = str(root)
        self.serials = {}
        for ca in ("ca", "clientca", "otherca"):
            openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                    f"{ca}.key", "-out", f"{ca}.pem", "-days", "3", "-subj", f"/CN=notify-relay test {ca}", cwd=self.root)
        with open(self.path("server.ext"), "w") as f:
            f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
        with open(self.path("client.ext"), "w") as f:
            f.write("extendedKeyUsage=clientAuth\n")
        self.issue("server", "ca", "server.ext")
        self.issue("client", "clientca", "client.ext")
        self.issue("stranger", "otherca", "client.ext")

    def path(self, name):
        return os.path.join(self.root, name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def issue(self, name, ca, ext, days="2", kind=("ec", "ec_paramgen_curve:P-256")):
        """A key and a certificate for it signed by ca; returns its serial."""
        openssl("req", "-newkey", kind[0], "-pkeyopt", kind[1], "-nodes", "-keyout", f"{name}.key", "-out",
                f"{name}.csr", "-subj", "/CN=localhost", cwd=self.root)
        serial = "%032x" % int.from_bytes(os.urandom(15), "big")
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.pem", "-CAkey", f"{ca}.key", "-set_serial",
                "0x" + serial, "-days", days, "-extfile", ext, "-out", f"{name}.pem", cwd=self.root)
        self.serials[name] = int(serial, 16)
        return self.serials[name]

    def env(self, **more):
        return {"TLS_CERT_FILE": self.path("server.pem"), "TLS_KEY_FILE": self.path("server.key"), **more}

    def client(self, cert=None):
        ctx = ssl.create_default_context(cafile=self.path("ca.pem"))
        if cert:
            ctx.load_cert_chain(self.path(f"{cert}.pem"), self.path(f"{cert}.key"))
        return ctx

    def channel(self, port=GRPC_PORT, cert=None):
        creds = grpc.ssl_channel_credentials(
            root_certificates=self.read("ca.pem"),
            private_key=self.read(f"{cert}.key") if cert else None,
            certificate_chain=self.read(f"{cert}.pem") if cert else None)
        return grpc.secure_channel(f"localhost:{port}", creds, options=[("grpc.use_local_subchannel_pool", 1)])


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return Pki(tmp_path_factory.mktemp("pki"))


@pytest.fixture
def tls_server(server_factory, pki):
    return server_factory(pki.env())


def deliver(channel, user, rid="r1", details="hi"):
    reply = channel.unary_unary(METHOD)(request_bytes(id=rid.encode(), details=details.encode(), mainuid=user.encode()),
                                        timeout=10)
    assert reply == b""


def served_serial(pki, port=HTTP_PORT):
    """The serial of the certificate a new connection is shown."""
    ctx = pki.client()
    if port == GRPC_PORT:
        ctx.set_alpn_protocols(["h2"])
    with ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=5),
                                  server_hostname="localhost") as s:
        return int(s.getpeercert()["serialNumber"], 16)


def s_client(port, *args, data=b""):
    done = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername", "localhost", *args],
                          input=data, capture_output=True, timeout=20)
    return done.stdout.decode("latin-1") + done.stderr.decode("latin-1")


# ---------------------------------------------------------------- settings


def test_settings_that_stop_the_start(server_factory, pki, tmp_path):
    env = pki.env()
    key_text = pki.read("server.key").decode().splitlines()[1]
    bad_pem = tmp_path / "notes.txt"
    bad_pem.write_text("not a certificate\n")
    pki.issue("expired", "ca", "server.ext", days="0")
    openssl("pkey", "-in", "server.key", "-aes256", "-passout", "pass:secret", "-out", "locked.key", cwd=pki.root)
    time.sleep(1.1)  # its notAfter is the second it was made
    cases = [
        ({"TLS_CERT_FILE": env["TLS_CERT_FILE"]}, "TLS_KEY_FILE: needed with TLS_CERT_FILE"),
        ({"TLS_KEY_FILE": env["TLS_KEY_FILE"]}, "TLS_CERT_FILE: needed with TLS_KEY_FILE"),
        ({"METRICS_TLS": "1"}, "METRICS_TLS: needs TLS_CERT_FILE and TLS_KEY_FILE"),
        ({**env, "METRICS_TLS": "yes"}, 'METRICS_TLS: expected 0 or 1, got "yes"'),
        ({"GRPC_TLS_CLIENT_CA_FILE": pki.path("clientca.pem")},
         "GRPC_TLS_CLIENT_CA_FILE: needs TLS_CERT_FILE and TLS_KEY_FILE"),
        ({**env, "TLS_CERT_FILE": str(tmp_path / "missing.pem")},
         f'TLS_CERT_FILE: cannot read "{tmp_path}/missing.pem": No such file or directory'),
        ({**env, "TLS_KEY_FILE": str(tmp_path / "missing.key")},
         f'TLS_KEY_FILE: cannot read "{tmp_path}/missing.key": No such file or directory'),
        ({**env, "TLS_CERT_FILE": str(bad_pem)}, f'TLS_CERT_FILE: "{bad_pem}" holds no usable PEM certificate'),
        ({**env, "TLS_KEY_FILE": str(bad_pem)}, f'TLS_KEY_FILE: "{bad_pem}" holds no usable PEM private key'),
        # A key under a pass phrase is refused, never asked for.
        ({**env, "TLS_KEY_FILE": pki.path("locked.key")},
         f'TLS_KEY_FILE: "{pki.path("locked.key")}" holds no usable PEM private key'),
        ({**env, "TLS_KEY_FILE": pki.path("client.key")},
         f'TLS_KEY_FILE: the key in "{pki.path("client.key")}" is not the key of the certificate in '
         f'"{env["TLS_CERT_FILE"]}"'),
        ({**env, "TLS_CERT_FILE": pki.path("expired.pem"), "TLS_KEY_FILE": pki.path("expired.key")},
         f'TLS_CERT_FILE: the certificate in "{pki.path("expired.pem")}" expired at '),
        ({**env, "GRPC_TLS_CLIENT_CA_FILE": str(bad_pem)},
         f'GRPC_TLS_CLIENT_CA_FILE: "{bad_pem}" holds no usable PEM certificate'),
    ]
    for settings, line in cases:
        s = server_factory(settings, wait_ports=())
        assert s.wait_exit(10) == 1, settings
        err = s.stderr()
        assert line in err, (settings, err)
        assert len(err.strip().splitlines()) == 1, err
        assert key_text not in err
        assert "BEGIN" not in err
        assert not port_open(HTTP_PORT) and not port_open(GRPC_PORT)


def test_without_the_settings_the_ports_speak_plain_text(server):
    # A TLS client hello on the plain port is read as a bad HTTP request.
    with pytest.raises(ssl.SSLError):
        with ssl.create_default_context().wrap_socket(socket.create_connection(("127.0.0.1", HTTP_PORT), timeout=5),
                                                      server_hostname="localhost"):
            pass
    ws = RawWs("/ws/plain")
    ws.close()


# ---------------------------------------------------------------- clients


def test_a_delivery_over_tls_on_both_ports(tls_server, pki):
    assert "https://127.0.0.1:8088" in tls_server.stdout()
    ws = RawWs("/ws/alice", tls=pki.client())
    assert ws.sock.selected_alpn_protocol() is None  # none offered, none chosen
    tls_server.wait_stdout("User alice connected\n")
    with pki.channel() as ch:
        deliver(ch, "alice", "t1", "over tls")
    got = json.loads(ws.recv_message()[1])
    assert (got["_id"], got["details"]) == ("t1", "over tls")
    # The echo, through the same session.
    ws.send_text(record(id="e1", details="echo"))
    assert json.loads(ws.recv_message()[1])["_id"] == "e1"
    ws.close()


def test_large_records_to_a_slow_reader_arrive_whole_and_in_order(tls_server, pki):
    # The client reads nothing until every call is answered: the server's
    # sends are cut short and finished later, through the TLS session.
    ws = RawWs("/ws/slow", tls=pki.client(), recv_buffer=4096)
    tls_server.wait_stdout("User slow connected\n")
    details = [os.urandom(3000 + 997 * i % 20000).hex() for i in range(40)]
    with pki.channel() as ch:
        for i, d in enumerate(details):
            deliver(ch, "slow", f"s{i}", d)
    for i, d in enumerate(details):
        got = json.loads(ws.recv_message()[1])
        assert (got["_id"], got["details"]) == (f"s{i}", d)
    ws.close()


def test_grpc_needs_tls_and_h2(tls_server, pki):
    with grpc.insecure_channel(f"127.0.0.1:{GRPC_PORT}", options=[("grpc.use_local_subchannel_pool", 1)]) as plain:
        with pytest.raises(grpc.RpcError) as info:
            deliver(plain, "nobody")
        assert info.value.code() == grpc.StatusCode.UNAVAILABLE
    assert "ALPN protocol: h2" in s_client(GRPC_PORT, "-alpn", "h2", "-CAfile", pki.path("ca.pem"))
    for offer in (["-alpn", "http/1.1"], []):
        out = s_client(GRPC_PORT, *offer)
        assert "alert no application protocol" in out, out
    # The WebSocket port chooses http/1.1, and takes no other.
    assert "ALPN protocol: http/1.1" in s_client(HTTP_PORT, "-alpn", "h2,http/1.1")
    assert "alert no application protocol" in s_client(HTTP_PORT, "-alpn", "h2")


@pytest.mark.parametrize("args, ok", [
    (["-tls1_3"], True),
    (["-tls1_2"], True),
    (["-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"], True),
    (["-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"], False),
    (["-tls1", "-cipher", "DEFAULT@SECLEVEL=0"], False),
    (["-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA"], False),   # CBC
    (["-tls1_2", "-cipher", "AES128-GCM-SHA256"], False),        # no forward secrecy
    (["-tls1_2", "-cipher", "ECDHE-ECDSA-NULL-SHA:@SECLEVEL=0"], False),
])
def test_protocol_versions_and_ciphers(tls_server, pki, args, ok):
    out = s_client(HTTP_PORT, *args, "-CAfile", pki.path("ca.pem"))
    assert ("Verify return code: 0 (ok)" in out and "Cipher is (NONE)" not in out) == ok, out


def test_the_server_prefers_its_own_cipher_order(tls_server):
    out = s_client(HTTP_PORT, "-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256")
    assert "Cipher is ECDHE-ECDSA-AES128-GCM-SHA256" in out, out


def test_mutual_tls_on_the_grpc_port(server_factory, pki):
    server_factory(pki.env(GRPC_TLS_CLIENT_CA_FILE=pki.path("clientca.pem")))
    ws = RawWs("/ws/bob", tls=pki.client())  # the WebSocket port asks for no certificate
    with pki.channel(cert="client") as ch:
        deliver(ch, "bob", "m1")
    assert json.loads(ws.recv_message()[1])["_id"] == "m1"
    for cert in (None, "stranger"):
        with pki.channel(cert=cert) as ch:
            with pytest.raises(grpc.RpcError) as info:
                deliver(ch, "bob", "m2")
            assert info.value.code() == grpc.StatusCode.UNAVAILABLE, cert
    # Without a certificate the handshake itself fails (under TLS 1.2 the
    # client hears it before its first record).
    out = s_client(GRPC_PORT, "-tls1_2", "-alpn", "h2", "-CAfile", pki.path("ca.pem"))
    assert "alert handshake failure" in out, out
    ws.send_text(record(id="after"))
    assert json.loads(ws.recv_message()[1])["_id"] == "after"
    ws.close()


# ---------------------------------------------------------------- bounds


def metrics_text(pki, port):
    ctx = pki.client()
    with urllib.request.urlopen(f"https://localhost:{port}/metrics", context=ctx, timeout=10) as r:
        return r.read().decode()


def sample(text, name, **labels):
    want = ",".join(f'{k}="{v}"' for k, v in labels.items())
    for line in text.splitlines():
        if line.startswith(name + ("{" + want + "}" if want else " ")):
            return float(line.rsplit(" ", 1)[1])
    raise AssertionError(f"{name} {labels} not in the scrape")


def test_handshakes_are_bounded_in_time_and_bytes(server_factory, pki):
    mport = free_port()
    server_factory(pki.env(METRICS_ADDR=f"127.0.0.1:{mport}", METRICS_TLS="1", TLS_HANDSHAKE_TIMEOUT_MS="300"),
                   wait_ports=())
    wait_for(lambda: port_open(HTTP_PORT) and port_open(mport), what="ports")
    idle = socket.create_connection(("127.0.0.1", HTTP_PORT))
    idle.settimeout(5)
    start = time.monotonic()
    assert idle.recv(100) == b""  # closed by the server
    assert time.monotonic() - start >= 0.25
    # A client hello that never ends: 100,000 bytes announced, sent in
    # records of 16 KiB; the connection ends after 64 KiB.
    big = socket.create_connection(("127.0.0.1", HTTP_PORT))
    big.settimeout(5)
    hello = b"\x01" + (100000).to_bytes(3, "big") + bytes(100000)
    sent = 0
    with pytest.raises(OSError):
        for i in range(0, len(hello), 16384):
            piece = hello[i:i + 16384]
            big.sendall(b"\x16\x03\x01" + struct.pack("!H", len(piece)) + piece)
            sent += len(piece)
            time.sleep(0.02)
        while big.recv(4096):
            pass
        raise OSError("closed")
    # Bytes that are not TLS at all.
    junk = socket.create_connection(("127.0.0.1", HTTP_PORT))
    junk.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    junk.settimeout(5)
    assert b"HTTP/1.1" not in junk.recv(4096)
    text = wait_for(lambda: (t := metrics_text(pki, mport)) and
                    sample(t, "notify_relay_tls_handshakes_total", port=HTTP_PORT, result="too_large") == 1 and t,
                    what="the handshakes counted")
    assert sample(text, "notify_relay_tls_handshakes_total", port=HTTP_PORT, result="timeout") == 1
    assert sample(text, "notify_relay_tls_handshakes_total", port=HTTP_PORT, result="failed") == 1
    assert sample(text, "notify_relay_tls_handshakes_total", port=mport, result="ok") >= 1
    # The metrics port's own handshakes are counted too; the served
    # certificate's end is shown.
    expiry = sample(text, "notify_relay_tls_certificate_expiry_timestamp_seconds")
    assert 0 < expiry - time.time() <= 2 * 86400 + 60
    for s in (idle, big, junk):
        s.close()


# ---------------------------------------------------------------- reload


def replace_pair(pki, name):
    """Puts the pair `name` where the server reads its files, each file
    replaced whole (as certificate tools do)."""
    for ext in ("pem", "key"):
        data = pki.read(f"{name}.{ext}")
        tmp = pki.path(f"live.{ext}.tmp")
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, pki.path(f"live.{ext}"))


def test_reload_under_open_connections(server_factory, pki):
    mport = free_port()
    replace_pair(pki, "server")
    s = server_factory({"TLS_CERT_FILE": pki.path("live.pem"), "TLS_KEY_FILE": pki.path("live.key"),
                        "METRICS_ADDR": f"127.0.0.1:{mport}", "METRICS_TLS": "1"})
    before = RawWs("/ws/early", tls=pki.client())
    ch = pki.channel()
    deliver(ch, "early", "b1")
    assert json.loads(before.recv_message()[1])["_id"] == "b1"
    assert served_serial(pki) == pki.serials["server"]
    # Traffic through the reloads: a caller on the channel opened before
    # them sends records to the client connected before them, and the
    # client reads them as they come.
    stop = threading.Event()
    sent, got, errors = [], [], []

    def caller():
        try:
            while not stop.is_set():
                deliver(ch, "early", f"t{len(sent)}")
                sent.append(len(sent))
                time.sleep(0.005)
        except Exception as e:  # noqa: BLE001 (the test fails on it below)
            errors.append(repr(e))

    def reader():
        try:
            while (rid := json.loads(before.recv_message()[1])["_id"]) != "end":
                got.append(rid)
        except Exception as e:  # noqa: BLE001
            errors.append(repr(e))

    threads = [threading.Thread(target=caller), threading.Thread(target=reader)]
    for t in threads:
        t.start()

    # New files are picked up within 10 s, by watching them.
    second = pki.issue("second", "ca", "server.ext")
    replace_pair(pki, "second")
    try:
        wait_for(lambda: served_serial(pki) == second, timeout=10, what="the new certificate served")
    except AssertionError:
        raise AssertionError(s.stderr())
    assert served_serial(pki, GRPC_PORT) == second
    s.wait_log("tls: the files changed: loaded the certificate in")

    # SIGHUP loads them at once.
    third = pki.issue("third", "ca", "server.ext", kind=("rsa", "rsa_keygen_bits:2048"))
    replace_pair(pki, "third")
    s.proc.send_signal(signal.SIGHUP)
    wait_for(lambda: served_serial(pki) == third, timeout=5, what="the third certificate served")

    # A bad pair (a key of another certificate) is refused; the one in use stays.
    refused = sample(metrics_text(pki, mport), "notify_relay_tls_reloads_total", result="refused")
    with open(pki.path("live.key"), "wb") as f:
        f.write(pki.read("second.key"))
    s.proc.send_signal(signal.SIGHUP)
    s.wait_log("tls: SIGHUP: the new files are refused and the ones in use stay: TLS_KEY_FILE: the key in")
    assert served_serial(pki) == third
    text = metrics_text(pki, mport)
    assert sample(text, "notify_relay_tls_reloads_total", result="refused") >= refused + 1
    assert sample(text, "notify_relay_tls_reloads_total", result="ok") >= 2

    # Through all of it the connection and the channel of before were never
    # dropped: every record sent arrived, in order.
    stop.set()
    threads[0].join(30)
    deliver(ch, "early", "end")
    threads[1].join(30)
    assert errors == []
    assert len(sent) > 50 and got == [f"t{i}" for i in sent]
    late = RawWs("/ws/late", tls=pki.client())
    deliver(ch, "early", "b2")
    deliver(ch, "late", "l1")
    assert json.loads(before.recv_message()[1])["_id"] == "b2"
    assert json.loads(late.recv_message()[1])["_id"] == "l1"
    ch.close()
    before.close()
    late.close()
    assert s.proc.poll() is None


def test_sighup_without_tls_keeps_its_default(server_factory):
    s = server_factory()
    s.proc.send_signal(signal.SIGHUP)
    assert s.wait_exit(5) == -signal.SIGHUP


BROWSER_PAGE = b"""<!doctype html>
<html><body><script>
const ws = new WebSocket("wss://localhost:8088/ws/browser-user");
ws.onopen = () => fetch("/opened", {method: "POST", body: "open"});
ws.onmessage = (ev) => fetch("/report", {method: "POST", body: ev.data});
ws.onerror = () => fetch("/error", {method: "POST", body: "error"});
</script></body></html>"""


def test_a_page_on_https_gets_a_record_over_wss(tls_server, pki):
    from test_browser import browser_on
    # The browser trusts the test certificate by its key's hash, nothing else.
    der = subprocess.run(["openssl", "x509", "-pubkey", "-noout", "-in", pki.path("server.pem")], check=True,
                         capture_output=True).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=der, check=True,
                         capture_output=True).stdout
    spki = base64.b64encode(hashlib.sha256(der).digest()).decode()
    page_tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    page_tls.load_cert_chain(pki.path("server.pem"), pki.path("server.key"))
    with browser_on(BROWSER_PAGE, flags=[f"--ignore-certificate-errors-spki-list={spki}"], tls=page_tls) as reports:
        path, body = reports.get(timeout=60)
        assert (path, body) == ("/opened", "open")
        tls_server.wait_stdout("User browser-user connected\n")
        with pki.channel() as ch:
            deliver(ch, "browser-user", "w1", "over wss")
        path, body = reports.get(timeout=30)
        assert path == "/report"
        assert json.loads(body)["details"] == "over wss"


@pytest.mark.skipif(not shutil.which("testssl"), reason="testssl.sh is installed by ./scripts/setup test")
def test_testssl_finds_nothing_rated_high_or_critical(server_factory, pki, tmp_path):
    # A certificate as a real deployment has one (a year long, with a
    # revocation list named), so that what is judged is the server's TLS.
    with open(pki.path("year.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\ncrlDistributionPoints=URI:http://127.0.0.1:1/ca.crl\n")
    pki.issue("year", "ca", "year.ext", days="365")
    server_factory({"TLS_CERT_FILE": pki.path("year.pem"), "TLS_KEY_FILE": pki.path("year.key")})
    report = tmp_path / "testssl.json"
    subprocess.run(["testssl", "--quiet", "--color", "0", "--warnings", "off", "--add-ca", pki.path("ca.pem"),
                    "--jsonfile", str(report), f"127.0.0.1:{HTTP_PORT}"], capture_output=True, timeout=900)
    findings = json.loads(report.read_text())
    assert any(f["id"] == "cipher_order" for f in findings), "testssl did not get through its checks"
    bad = [(f["severity"], f["id"], f["finding"]) for f in findings if f["severity"] in ("HIGH", "CRITICAL")]
    assert bad == [], bad


def test_the_unit_files_tls_lines_pass_systemds_checker(tmp_path):
    from relay import BINARY
    unit_path = os.path.join(os.path.dirname(__file__), "../../deploy/notify-relay.service")
    with open(unit_path) as f:
        unit = f.read()
    tls_lines = [l for l in unit.splitlines() if l.startswith(("#Environment=TLS_", "#SupplementaryGroups=",
                                                              "#ExecReload="))]
    assert len(tls_lines) == 4, tls_lines
    for line in tls_lines:
        unit = unit.replace(line, line[1:])
    unit = unit.replace("ExecStart=/usr/local/bin/notify-relay", "ExecStart=" + os.path.abspath(BINARY))
    path = tmp_path / "notify-relay.service"
    path.write_text(unit)
    assert "ExecReload=/bin/kill -HUP $MAINPID" in unit
    check = subprocess.run(["systemd-analyze", "verify", str(path)], capture_output=True, text=True)
    assert (check.returncode, check.stdout + check.stderr) == (0, ""), check.stdout + check.stderr


def test_the_publisher_api_speaks_tls_in_both_forms(server_factory, pki, pb):
    pb2, pb2_grpc = pb
    api = free_port()
    server_factory(pki.env(API_ADDR=f"127.0.0.1:{api}"))
    ws = RawWs("/ws/carol", tls=pki.client())
    # HTTP/1.1 with JSON, over https.
    req = urllib.request.Request(f"https://localhost:{api}/v1/presence", data=b'{"userIds": ["carol", "dave"]}',
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, context=pki.client(), timeout=10) as r:
        assert json.loads(r.read()) == {"users": [{"userId": "carol", "localConnections": 1, "nodes": 0},
                                                  {"userId": "dave", "localConnections": 0, "nodes": 0}]}
    # gRPC over TLS (ALPN h2) on the same port.
    with pki.channel(port=api) as ch:
        reply = pb2_grpc.RelayStub(ch).Presence(pb2.PresenceRequest(user_ids=["carol"]), timeout=10)
        assert [(u.user_id, u.local_connections) for u in reply.users] == [("carol", 1)]
    # Plain text is not served there any more.
    with pytest.raises(OSError):
        urllib.request.urlopen(f"http://127.0.0.1:{api}/v1/presence", data=b"{}", timeout=5).read()
    ws.close()


@pytest.mark.skipif(not shutil.which("h2load"), reason="h2load (nghttp2-client) is installed by ./scripts/setup test")
def test_h2load_calls_over_tls(tls_server, tmp_path):
    # h2load offers h2 by ALPN and puts many streams in each record.
    body = tmp_path / "call.bin"
    msg = request_bytes(mainuid=b"nobody-here", details=b"x")
    body.write_bytes(b"\x00" + len(msg).to_bytes(4, "big") + msg)
    out = subprocess.run(["h2load", "-n", "2000", "-c", "2", "-m", "16", "-d", str(body), "-H",
                          "content-type: application/grpc", "-H", "te: trailers",
                          f"https://127.0.0.1:{GRPC_PORT}/NotificationGrpcService/SendGrpcNotification"],
                         capture_output=True, text=True, timeout=120).stdout
    assert "Application protocol: h2" in out, out
    assert "2000 succeeded" in out and "status codes: 2000 2xx" in out, out
