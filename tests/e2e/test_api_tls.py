"""The management API's optional protections, with real clients (curl and Python's ssl module)
against the real binary: TLS with the configured certificate, client certificates signed by
the configured CA, and a bearer token on every route but GET /check. Certificates are made by
openssl when the file runs (a server CA, a client CA and a stranger CA with their certificates,
an expired one of each kind), never kept.
"""

import datetime
import http.client
import os
import re
import selectors
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
import warnings

from harness import AGENT_DIR, CONFIG_PATH, DB_PATH, WORK_DIR, SingleAgentCase, db_query
from test_package import NotifyListener
from test_prometheus import timed_out_counts

TLS_DIR = AGENT_DIR + "/tls"
LISTED = "127.0.0.1"
UNLISTED = "127.0.0.2"
TOKEN = "tok-3f9c2a71e0b84d5a9c6e1f2b7d8a4c05"
CHECK_BODY = re.compile(r"^✓ Server Online\nVPS: e2e-node-1\nTime: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\n$")
HEAD_LIMIT = 30.0
# Clock noise between this process and the agent: a limit's start is read here before the
# connect, a close after it happened, so a close never looks earlier than it was.
EARLY = 0.5
# Only stops a hung test: a close is waited for however late a loaded machine makes it.
CAP = HEAD_LIMIT + 120


# ---------------------------------------------------------------------------------------------
# Certificates, made once for the file with the openssl command


def openssl(*args, cwd):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True, capture_output=True)


class Pki:
    """Keys and certificates in a scratch directory; paths by name (`name`.pem, `name`.key)."""

    CA_CONFIG = """[ca]
default_ca = test
[test]
database = {dir}/index.txt
new_certs_dir = {dir}/issued
serial = {dir}/serial
default_md = sha256
policy = any
unique_subject = no
[any]
commonName = supplied
"""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="e2e-pki-", dir="/dev/shm")
        os.makedirs(os.path.join(self.dir, "issued"))
        with open(os.path.join(self.dir, "index.txt"), "w"):
            pass
        with open(os.path.join(self.dir, "serial"), "w") as f:
            f.write("1000\n")
        with open(os.path.join(self.dir, "ca.cnf"), "w") as f:
            f.write(self.CA_CONFIG.format(dir=self.dir))
        self.ca("server-ca")
        self.ca("client-ca")
        self.ca("stranger-ca")
        server = "subjectAltName=DNS:node.e2e.test,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n"
        client = "extendedKeyUsage=clientAuth\n"
        self.leaf("server", "server-ca", server)
        self.leaf("renewed", "server-ca", server)
        self.leaf("server-expired", "server-ca", server, expired=True)
        self.leaf("panel", "client-ca", client)
        self.leaf("panel-expired", "client-ca", client, expired=True)
        self.leaf("intruder", "stranger-ca", client)

    def path(self, name, kind="pem"):
        return os.path.join(self.dir, "%s.%s" % (name, kind))

    def ca(self, name):
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", name + ".key", "-out", name + ".pem", "-days", "3650",
                "-subj", "/CN=%s" % name, cwd=self.dir)

    def leaf(self, name, ca, extensions, expired=False):
        ext = os.path.join(self.dir, name + ".ext")
        with open(ext, "w") as f:
            f.write(extensions)
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=%s" % name,
                cwd=self.dir)
        if expired:
            # Only `openssl ca` sets dates in the past.
            openssl("ca", "-batch", "-config", "ca.cnf", "-cert", ca + ".pem", "-keyfile",
                    ca + ".key", "-in", name + ".csr", "-out", name + ".pem", "-notext",
                    "-startdate", "20200101000000Z", "-enddate", "20200201000000Z",
                    "-extfile", ext, cwd=self.dir)
        else:
            openssl("x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
                    "-CAcreateserial", "-out", name + ".pem", "-days", "90", "-extfile", ext,
                    cwd=self.dir)

    def serial(self, name):
        out = subprocess.run(["openssl", "x509", "-in", self.path(name), "-noout", "-serial"],
                             check=True, capture_output=True, text=True).stdout
        return out.strip().partition("=")[2].upper()

    def not_after(self, name):
        """The certificate's end of validity as the agent writes it: 2027-03-01 12:00:00 UTC."""
        out = subprocess.run(["openssl", "x509", "-in", self.path(name), "-noout", "-enddate"],
                             check=True, capture_output=True, text=True).stdout
        text = out.strip().partition("=")[2]
        when = datetime.datetime.strptime(text, "%b %d %H:%M:%S %Y %Z")
        return when.strftime("%Y-%m-%d %H:%M:%S UTC")


PKI = None


def setUpModule():
    global PKI
    PKI = Pki()


def tearDownModule():
    shutil.rmtree(PKI.dir, ignore_errors=True)


# ---------------------------------------------------------------------------------------------
# Clients


def client_context(ca="server-ca", cert=None, minimum=None, maximum=None):
    """Python's ssl client context: verifies the server against `ca` (None: no verification)."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    if ca is None:
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
    else:
        context.load_verify_locations(PKI.path(ca))
    if cert:
        context.load_cert_chain(PKI.path(cert), PKI.path(cert, "key"))
    if minimum is not None:
        context.minimum_version = minimum
    if maximum is not None:
        context.maximum_version = maximum
    return context


def https(port, method, path, context, body=None, headers=None, source_ip=LISTED, timeout=10):
    """One request over Python's ssl; (status, headers lower-cased, body, peer serial)."""
    conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=timeout, context=context,
                                       source_address=(source_ip, 0))
    try:
        conn.request(method, path, body=body, headers=headers or {})
        # Taken before the answer: one that closes the connection takes the socket with it.
        peer = conn.sock.getpeercert() if context.verify_mode != ssl.CERT_NONE else {}
        response = conn.getresponse()
        data = response.read()
        return (response.status, {k.lower(): v for k, v in response.getheaders()}, data,
                peer.get("serialNumber"))
    finally:
        conn.close()


def curl(*args):
    """Runs curl; (exit code, status or None, body bytes, stderr text)."""
    with tempfile.NamedTemporaryFile(dir=WORK_DIR) as body:
        done = subprocess.run(["curl", "-sS", "--max-time", "10", "-o", body.name,
                               "-w", "%{http_code}"] + list(args), capture_output=True)
        with open(body.name, "rb") as f:
            data = f.read()
    code = done.stdout.decode().strip()
    status = int(code) if code.isdigit() and code != "000" else None
    return done.returncode, status, data, done.stderr.decode()


def tls_socket(port, context, source_ip=LISTED):
    raw = socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source_ip, 0))
    return context.wrap_socket(raw, server_hostname="127.0.0.1")


def read_http_answer(sock):
    data = b""
    while True:
        head, sep, body = data.partition(b"\r\n\r\n")
        if sep:
            match = re.search(rb"(?i)content-length: *(\d+)", head)
            if match and len(body) >= int(match.group(1)):
                return data
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk


# ---------------------------------------------------------------------------------------------


class TlsCase(SingleAgentCase):
    """Copies the certificate files an agent needs into /opt/tarvo-agent/tls."""

    def install(self, *names):
        os.makedirs(TLS_DIR, exist_ok=True)
        for name in names:
            for kind in ("pem", "key"):
                if os.path.exists(PKI.path(name, kind)):
                    shutil.copyfile(PKI.path(name, kind), os.path.join(TLS_DIR, "%s.%s" % (name, kind)))

    def start_tls(self, cert="server", client_ca=None, token=None, **more):
        self.install(cert, "client-ca")
        server = {"tls_cert": "%s/%s.pem" % (TLS_DIR, cert), "tls_key": "%s/%s.key" % (TLS_DIR, cert)}
        if client_ca:
            server["client_ca"] = "%s/%s.pem" % (TLS_DIR, client_ca)
        if token:
            server["api_token"] = token
        server.update(more)
        return self.start({"server": server})


class TlsTest(TlsCase):
    def test_server_certificate_checked_by_curl_and_python(self):
        agent = self.start_tls()
        url = "https://127.0.0.1:%d/check" % agent.port
        code, status, body, _ = curl("--cacert", PKI.path("server-ca"), url)
        self.assertEqual((code, status), (0, 200))
        self.assertRegex(body.decode(), CHECK_BODY)
        # By name too, as the panel would reach it.
        code, status, _, _ = curl("--cacert", PKI.path("server-ca"), "--resolve",
                                  "node.e2e.test:%d:127.0.0.1" % agent.port,
                                  "https://node.e2e.test:%d/api/health" % agent.port)
        self.assertEqual((code, status), (0, 200))
        # Signed by another CA: the clients refuse the server.
        code, status, _, err = curl("--cacert", PKI.path("stranger-ca"), url)
        self.assertEqual((code, status), (60, None), err)
        with self.assertRaises(ssl.SSLCertVerificationError):
            https(agent.port, "GET", "/check", client_context("stranger-ca"))

        status, _, body, serial = https(agent.port, "GET", "/api/health", client_context())
        self.assertEqual(status, 200, body)
        self.assertEqual(serial, PKI.serial("server"))
        self.assertIn("API protection: TLS (certificate valid until %s)" % PKI.not_after("server"),
                      agent.log_lines())

    def test_protocol_versions(self):
        agent = self.start_tls()
        for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
            with self.subTest(version.name):
                context = client_context(minimum=version, maximum=version)
                with tls_socket(agent.port, context) as s:
                    self.assertEqual(s.version(), version.name.replace("_", "."))
                    s.sendall(b"GET /check HTTP/1.1\r\nHost: node\r\n\r\n")
                    self.assertTrue(read_http_answer(s).startswith(b"HTTP/1.1 200 OK\r\n"))
        # Older versions are refused (the client is allowed to offer them).
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            context = client_context(minimum=ssl.TLSVersion.TLSv1, maximum=ssl.TLSVersion.TLSv1_1)
        context.set_ciphers("DEFAULT:@SECLEVEL=0")
        with self.assertRaises(ssl.SSLError):
            tls_socket(agent.port, context).close()

    def test_plain_http_to_the_tls_port(self):
        agent = self.start_tls()
        status, headers, body = agent.request("GET", "/check")
        self.assertEqual((status, body), (400, b"Client sent an HTTP request to an HTTPS server.\n"))
        self.assertEqual(headers["connection"], "close")
        code, status, body, _ = curl("http://127.0.0.1:%d/api/health" % agent.port)
        self.assertEqual((code, status), (0, 400))
        # Nothing in the log for it.
        self.assertNotIn("Client sent", agent.stderr_text())

    def test_expired_server_certificate(self):
        agent = self.start_tls(cert="server-expired")
        code, status, _, err = curl("--cacert", PKI.path("server-ca"),
                                    "https://127.0.0.1:%d/check" % agent.port)
        self.assertEqual((code, status), (60, None))
        self.assertIn("expired", err)
        with self.assertRaisesRegex(ssl.SSLCertVerificationError, "expired"):
            https(agent.port, "GET", "/check", client_context())
        # The agent serves it all the same (a client that does not check would be answered), and
        # says when it ran out.
        status, _, _, _ = https(agent.port, "GET", "/check", client_context(ca=None))
        self.assertEqual(status, 200)
        self.assertIn("API protection: TLS (certificate valid until 2020-02-01 00:00:00 UTC)",
                      agent.log_lines())

    def test_allow_list_and_limits_hold_under_tls(self):
        agent = self.start_tls()
        context = client_context()
        status, _, body, _ = https(agent.port, "GET", "/api/health", context, source_ip=UNLISTED)
        self.assertEqual((status, body), (403, b""))
        status, _, body, _ = https(agent.port, "GET", "/check", context, source_ip=UNLISTED)
        self.assertEqual(status, 200)
        # An unlisted client's announced body is never read.
        with tls_socket(agent.port, context, UNLISTED) as s:
            s.sendall(b"PUT /api/users/batch HTTP/1.1\r\nHost: node\r\nContent-Length: 50000000\r\n\r\n")
            answer = read_http_answer(s)
        self.assertTrue(answer.startswith(b"HTTP/1.1 403 Forbidden\r\n"), answer)
        self.assertIn(b"Connection: close\r\n", answer)

    def test_unfinished_handshakes_are_closed_at_the_head_limit(self):
        agent = self.start_tls()
        agent.wait_for_log("DEBUG: Entering sync worker loop...", timeout=15)
        log_before = len(agent.log_lines())
        selector = selectors.DefaultSelector()
        opened = {}

        def watch(name, before, s):
            s.setblocking(False)
            opened[s] = (name, before)
            selector.register(s, selectors.EVENT_READ)

        before = time.monotonic()
        watch("silent", before, agent.connect(UNLISTED))
        # A TLS record header for a 512-byte ClientHello, and only part of it.
        before = time.monotonic()
        partial = agent.connect(UNLISTED)
        partial.sendall(b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + b"\x00" * 40)
        watch("partial hello", before, partial)
        # A finished handshake that never sends a request.
        before = time.monotonic()
        watch("no request", before, tls_socket(agent.port, client_context(), LISTED))

        closed, received = {}, {}
        deadline = time.monotonic() + CAP
        while len(closed) < len(opened) and time.monotonic() < deadline:
            for key, _ in selector.select(timeout=0.2):
                s = key.fileobj
                try:
                    data = s.recv(65536)
                except (ssl.SSLWantReadError, BlockingIOError):
                    continue  # a session ticket, or nothing yet
                except (ConnectionResetError, ssl.SSLError, OSError):
                    data = b""
                if data:
                    received[opened[s][0]] = received.get(opened[s][0], b"") + data
                    continue
                closed[opened[s][0]] = time.monotonic() - opened[s][1]
                selector.unregister(s)
        for s in opened:
            s.close()
        self.assertEqual(sorted(closed), ["no request", "partial hello", "silent"],
                         "closed within %ss: %r" % (CAP, closed))
        for name, after in closed.items():
            self.assertGreaterEqual(after, HEAD_LIMIT - EARLY, name)
        self.assertEqual(received, {})
        # Meanwhile others were served, and nothing was logged.
        self.assertEqual(https(agent.port, "GET", "/check", client_context())[0], 200)
        new_lines = agent.log_lines()[log_before:]
        self.assertLess(len(new_lines), 10, new_lines)
        # All three by the head's limit: the handshake counts against it, and a finished one
        # without a request is not yet a kept-alive connection.
        status, _, body, _ = https(agent.port, "GET", "/metrics", client_context())
        self.assertEqual(status, 200)
        self.assertEqual(timed_out_counts(body.decode("utf-8")),
                         {"head": 3, "idle": 0, "body": 0, "answer": 0})


class ClientCertificateTest(TlsCase):
    def test_missing_wrong_expired_and_good_client_certificates(self):
        agent = self.start_tls(client_ca="client-ca")
        url = "https://127.0.0.1:%d/api/health" % agent.port
        ca = ("--cacert", PKI.path("server-ca"))
        for name, cert in (("none", None), ("another CA's", "intruder"),
                           ("expired", "panel-expired")):
            with self.subTest(name):
                args = ca + (("--cert", PKI.path(cert), "--key", PKI.path(cert, "key")) if cert else ())
                code, status, _, err = curl(*(args + (url,)))
                self.assertNotEqual(code, 0, err)
                self.assertIsNone(status)
                for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
                    context = client_context(cert=cert, minimum=version, maximum=version)
                    with self.assertRaises(OSError):  # an alert, a reset or a closed pipe
                        https(agent.port, "GET", "/api/health", context)
        code, status, body, err = curl(*(ca + ("--cert", PKI.path("panel"), "--key",
                                               PKI.path("panel", "key"), url)))
        self.assertEqual((code, status), (0, 200), err)
        status, _, _, _ = https(agent.port, "GET", "/api/health", client_context(cert="panel"))
        self.assertEqual(status, 200)
        # GET /check is public, but the handshake comes first: no certificate, no answer.
        code, status, _, _ = curl(*(ca + ("https://127.0.0.1:%d/check" % agent.port,)))
        self.assertIsNone(status)
        self.assertIn("API protection: TLS (certificate valid until %s), client certificates"
                      % PKI.not_after("server"), agent.log_lines())

    def test_watchdog_probe_passes_the_client_certificate_check(self):
        listener = NotifyListener(os.path.join(WORK_DIR, "notify.sock"))
        self.addCleanup(listener.stop)
        self.install("server", "client-ca")
        self.write_config({"server": {"tls_cert": TLS_DIR + "/server.pem",
                                      "tls_key": TLS_DIR + "/server.key",
                                      "client_ca": TLS_DIR + "/client-ca.pem",
                                      "api_token": TOKEN}})
        agent = self.new_agent()
        agent.env["NOTIFY_SOCKET"] = listener.path
        agent.env["WATCHDOG_USEC"] = "2000000"
        agent.start()
        listener.wait_for("READY=1")
        listener.wait_for("WATCHDOG=1", count=3, timeout=15)
        self.assertFalse([l for l in agent.log_lines() if l.startswith("Watchdog:")])


class TokenTest(TlsCase):
    def check_token(self, agent, scheme, context=None):
        base = "%s://127.0.0.1:%d" % (scheme, agent.port)
        ca = ("--cacert", PKI.path("server-ca")) if scheme == "https" else ()
        headers = os.path.join(WORK_DIR, "headers")
        for name, auth, want in (("missing", None, 401), ("wrong", "Bearer " + TOKEN[:-1] + "x", 401),
                                 ("other scheme", "Basic " + TOKEN, 401),
                                 ("right", "Bearer " + TOKEN, 200)):
            with self.subTest(scheme=scheme, token=name):
                args = ca + ("-D", headers)
                if auth:
                    args += ("-H", "Authorization: " + auth)
                code, status, body, _ = curl(*(args + (base + "/api/info",)))
                self.assertEqual((code, status), (0, want))
                with open(headers, "rb") as f:
                    head = f.read()
                if want == 401:
                    self.assertEqual(body, b"")
                    self.assertIn(b"\r\nWWW-Authenticate: Bearer\r\n", head)
                    self.assertIn(b"\r\nContent-Length: 0\r\n", head)
                else:
                    self.assertIn(b'"server_id":"e2e-node-1"', body)
        # GET /check needs none.
        code, status, _, _ = curl(*(ca + (base + "/check",)))
        self.assertEqual((code, status), (0, 200))
        # A path with no route: 401 before 404, so the routes stay hidden.
        self.assertEqual(curl(*(ca + (base + "/api/nothing",)))[1], 401)
        self.assertEqual(curl(*(ca + ("-H", "Authorization: Bearer " + TOKEN,
                                       base + "/api/nothing")))[1], 404)

    def test_token_over_tls(self):
        agent = self.start_tls(token=TOKEN)
        self.check_token(agent, "https")
        status, _, _, _ = https(agent.port, "POST", "/api/users", client_context(),
                                body=b'{"uuid":"k1"}',
                                headers={"Authorization": "Bearer " + TOKEN})
        self.assertEqual(status, 200)
        self.assertEqual(https(agent.port, "POST", "/api/users", client_context(),
                               body=b'{"uuid":"k2"}')[0], 401)
        # The refused request changed nothing.
        self.assertEqual(db_query("SELECT uuid FROM users ORDER BY uuid"), [("k1",)])
        self.assertIn("API protection: TLS (certificate valid until %s), bearer token"
                      % PKI.not_after("server"), agent.log_lines())
        self.assertNotIn(TOKEN, agent.stderr_text())

    def test_token_over_plain_http(self):
        agent = self.start({"server": {"api_token": TOKEN}})
        self.check_token(agent, "http")
        self.assertIn("API protection: bearer token", agent.log_lines())
        self.assertNotIn(TOKEN, agent.stderr_text())

    def test_unlisted_client_gets_403_before_the_token_and_its_body_is_never_read(self):
        agent = self.start_tls(token=TOKEN)
        context = client_context()
        for auth in ({}, {"Authorization": "Bearer " + TOKEN}):
            status, _, body, _ = https(agent.port, "GET", "/api/info", context, headers=auth,
                                       source_ip=UNLISTED)
            self.assertEqual((status, body), (403, b""))
        with tls_socket(agent.port, context, UNLISTED) as s:
            s.sendall(b"PUT /api/users/batch HTTP/1.1\r\nHost: node\r\nContent-Length: 50000000\r\n\r\n")
            answer = read_http_answer(s)
        self.assertTrue(answer.startswith(b"HTTP/1.1 403 Forbidden\r\n"), answer)
        # Listed without the token: 401, also from the head alone.
        with tls_socket(agent.port, context, LISTED) as s:
            s.sendall(b"PUT /api/users/batch HTTP/1.1\r\nHost: node\r\nContent-Length: 50000000\r\n\r\n")
            answer = read_http_answer(s)
        self.assertTrue(answer.startswith(b"HTTP/1.1 401 Unauthorized\r\n"), answer)
        self.assertIn(b"Connection: close\r\n", answer)


class ReloadTest(TlsCase):
    def wait_log_count(self, agent, text, count, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if sum(text in line for line in agent.log_lines()) >= count:
                return
            time.sleep(0.05)
        self.fail("%d x %r not logged:\n%s" % (count, text, agent.stderr_text()))

    def test_sighup_renews_the_certificate_while_requests_run(self):
        self.install("renewed")
        agent = self.start_tls(client_ca="client-ca")
        context = client_context(cert="panel")
        stop = threading.Event()
        seen = {"kept": set(), "fresh": set()}
        failures = []
        counts = {"kept": 0, "fresh": 0}

        def kept_alive():
            conn = http.client.HTTPSConnection("127.0.0.1", agent.port, timeout=10, context=context)
            try:
                while not stop.is_set():
                    conn.request("GET", "/api/info")
                    response = conn.getresponse()
                    response.read()
                    if response.status != 200:
                        failures.append(("kept", response.status))
                    seen["kept"].add(conn.sock.getpeercert()["serialNumber"])
                    counts["kept"] += 1
            except Exception as e:  # noqa: BLE001 - any failure is the finding
                failures.append(("kept", repr(e)))
            finally:
                conn.close()

        def fresh_connections():
            while not stop.is_set():
                try:
                    status, _, _, serial = https(agent.port, "GET", "/check", context)
                    if status != 200:
                        failures.append(("fresh", status))
                    seen["fresh"].add(serial)
                    counts["fresh"] += 1
                except Exception as e:  # noqa: BLE001
                    failures.append(("fresh", repr(e)))

        threads = [threading.Thread(target=kept_alive), threading.Thread(target=fresh_connections)]
        for t in threads:
            t.start()
        try:
            while min(counts.values()) < 5:
                time.sleep(0.05)
            # The renewal as certbot does it: new files in place, then the signal.
            for kind in ("pem", "key"):
                tmp = "%s/server.%s.new" % (TLS_DIR, kind)
                shutil.copyfile("%s/renewed.%s" % (TLS_DIR, kind), tmp)
                os.replace(tmp, "%s/server.%s" % (TLS_DIR, kind))
            agent.signal(signal.SIGHUP)
            self.wait_log_count(agent, "Reloaded API TLS files", 1)
            renewed = PKI.serial("renewed")
            deadline = time.monotonic() + 10
            while renewed not in seen["fresh"] and time.monotonic() < deadline:
                time.sleep(0.05)
            after = dict(counts)
            while min(counts[k] - after[k] for k in counts) < 5:
                time.sleep(0.05)
        finally:
            stop.set()
            for t in threads:
                t.join(15)
        self.assertEqual(failures, [])
        self.assertEqual(seen["fresh"], {PKI.serial("server"), renewed})
        # The kept-alive connection went on with the certificate it started with.
        self.assertEqual(seen["kept"], {PKI.serial("server")})
        self.assertIn("Reloaded API TLS files (certificate valid until %s)" % PKI.not_after("renewed"),
                      agent.log_lines())

        # A broken file: the reload fails, says why, and the renewed files stay in use.
        with open(TLS_DIR + "/server.pem", "w") as f:
            f.write("half a certificate\n")
        agent.signal(signal.SIGHUP)
        self.wait_log_count(agent, "Failed to reload API TLS files", 1)
        self.assertIn("Failed to reload API TLS files: tls_cert: %s/server.pem: no certificate in "
                      "PEM form (no start line); keeping the ones in use" % TLS_DIR, agent.log_lines())
        self.assertEqual(https(agent.port, "GET", "/check", context)[3], renewed)

        # The stop signals still end the agent as before.
        agent.signal(signal.SIGTERM)
        self.assertEqual(agent.wait(10), 0)
        self.assertEqual(agent.log_lines().count("Shutting down TARVO Agent..."), 1)

    def test_sighup_without_tls_keeps_the_agent_running(self):
        agent = self.start()
        agent.wait_for_log("Running in ")
        agent.signal(signal.SIGHUP)
        agent.wait_for_log("Received SIGHUP: no API TLS files to reload")
        self.assertEqual(agent.request("GET", "/check")[0], 200)
        self.assertFalse([l for l in agent.log_lines() if l.startswith("API protection")])


class StartupTest(TlsCase):
    def test_files_that_cannot_serve_end_the_start(self):
        self.install("server", "renewed", "client-ca")
        cert, key = TLS_DIR + "/server.pem", TLS_DIR + "/server.key"
        with open(TLS_DIR + "/junk.pem", "w") as f:
            f.write("not a certificate\n")
        cases = [
            ({"tls_cert": TLS_DIR + "/missing.pem", "tls_key": key},
             "tls_cert: open %s/missing.pem: no such file or directory" % TLS_DIR),
            ({"tls_cert": cert, "tls_key": TLS_DIR + "/renewed.key"},
             "tls_key: %s/renewed.key: does not match the certificate in tls_cert %s"
             % (TLS_DIR, cert)),
            ({"tls_cert": TLS_DIR + "/junk.pem", "tls_key": key},
             "tls_cert: %s/junk.pem: no certificate in PEM form (no start line)" % TLS_DIR),
            ({"tls_cert": cert, "tls_key": key, "client_ca": TLS_DIR + "/junk.pem"},
             "client_ca: %s/junk.pem: no certificate in PEM form (no start line)" % TLS_DIR),
            ({"tls_cert": cert}, "server: tls_cert is set without tls_key"),
            ({"client_ca": TLS_DIR + "/client-ca.pem"}, "server: client_ca needs tls_cert and tls_key"),
        ]
        for server, error in cases:
            with self.subTest(error):
                self.write_config({"server": server})
                status, lines = self.run_agent_to_exit()
                self.assertEqual(status, 1)
                self.assertEqual(lines, ["Failed to load config:" + error])
                self.assertFalse(os.path.exists(DB_PATH))

    def test_settings_pull_keeps_the_keys_exactly(self):
        agent = self.start_tls(client_ca="client-ca", token=TOKEN)
        agent.wait_for_log("DEBUG: Configuration updated successfully from panel", timeout=15)
        with open(CONFIG_PATH, encoding="utf-8") as f:
            text = f.read()
        self.assertIn(
            '    whitelist_ips:\n        - "127.0.0.1"\n'
            '    tls_cert: "%s/server.pem"\n    tls_key: "%s/server.key"\n'
            '    client_ca: "%s/client-ca.pem"\n    api_token: "%s"\nsingbox:\n'
            % (TLS_DIR, TLS_DIR, TLS_DIR, TOKEN), text)
        # A pull that changes the node's settings leaves them as they are.
        self.panel.route("GET", "/api/plek/<id>/config", 200,
                         {"server_ip": "203.0.113.5", "server_port": 8443, "domain": "b.e2e.test"})
        status, _, body, _ = https(agent.port, "POST", "/api/sync/trigger",
                                   client_context(cert="panel"),
                                   headers={"Authorization": "Bearer " + TOKEN})
        self.assertEqual(status, 200, body)
        with open(CONFIG_PATH, encoding="utf-8") as f:
            after = f.read()
        self.assertIn('    server_ip: "203.0.113.5"\n', after)
        self.assertEqual(after.split("singbox:")[0], text.split("singbox:")[0])
        self.assertNotIn(TOKEN, agent.stderr_text())

    def test_without_the_new_keys_the_file_is_rewritten_as_before(self):
        agent = self.start()
        agent.wait_for_log("DEBUG: Configuration updated successfully from panel", timeout=15)
        with open(CONFIG_PATH, encoding="utf-8") as f:
            text = f.read()
        self.assertTrue(text.startswith('server:\n    port: "%s"\n    whitelist_ips:\n'
                                        '        - "127.0.0.1"\nsingbox:\n' % agent.port), text)
        self.assertEqual(agent.request("GET", "/api/health")[0], 200)


if __name__ == "__main__":
    unittest.main(verbosity=2)
