"""Test bed for end-to-end tests of the tarvo-agent binary.

Runs only inside tests/e2e/sandbox (private mount + network namespace, tmpfs over /opt and /tmp).
It provides the agent's neighbours as fakes:

- a fake-bin directory first on the agent's PATH with `systemctl` and a `sing-box` program,
  both recording their calls and answering as the test sets them;
- a fake sing-box controller on 127.0.0.1:9090 (`/connections`, `/logs`);
- a fake panel on 127.0.0.1:<free port> (the five panel calls and the two MAX lists);
- `Agent`, a wrapper around the binary's process with HTTP helpers bound to a chosen client
  address.

`E2ETestCase` wires it all up per test and tears it down even when a test fails.
"""

import copy
import datetime
import http.client
import http.server
import json
import os
import queue
import random
import re
import shutil
import socket
import sqlite3
import subprocess
import sys
import threading
import time
import unittest

AGENT_DIR = "/opt/tarvo-agent"
CONFIG_PATH = AGENT_DIR + "/config.yaml"
DB_PATH = AGENT_DIR + "/agent.db"
WORK_DIR = "/tmp/e2e"
CONTROLLER_ADDR = ("127.0.0.1", 9090)
VERSION = "2.0.2"

LOG_PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$")
RFC3339 = re.compile(r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:Z|[+-]\d{2}:\d{2})")
STORE_TIME = re.compile(r"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}")
HOLD_CAP = 300  # seconds; no test holds an answer for long


# ---------------------------------------------------------------------------------------------
# Safety: everything below writes to /opt, /tmp and binds port 9090.


def _mount_types():
    types = {}
    with open("/proc/self/mountinfo", encoding="utf-8") as f:
        for line in f:
            left, _, right = line.partition(" - ")
            mount_point = left.split()[4]
            types[mount_point] = right.split()[0]
    return types


def ensure_sandbox():
    """Refuses to run unless /opt and /tmp are tmpfs mounts of our own namespace."""
    types = _mount_types()
    if os.environ.get("TARVO_E2E_INSIDE") != "1" or any(
        types.get(p) != "tmpfs" for p in ("/opt", "/tmp")
    ):
        raise RuntimeError("end-to-end tests run only inside tests/e2e/sandbox")


def agent_binary():
    path = os.environ.get("TARVO_AGENT_BIN", "")
    if not path or not os.access(path, os.X_OK):
        raise RuntimeError("TARVO_AGENT_BIN does not name an executable: %r" % path)
    return path


def free_port():
    """A TCP port that is free on all interfaces right now.

    Taken below the kernel's ephemeral range (32768 and up), so that no client socket of the
    test or of a fake, which gets an ephemeral port, can hold it by the time the agent binds.
    """
    for _ in range(200):
        port = random.randrange(20000, 32000)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port below the ephemeral range")


def _write_atomic(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def _read_jsonl(path):
    try:
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def go_json(value):
    """Compact JSON with sorted keys and <, >, & escaped, as sing-box's encoder writes it."""
    text = json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    for ch, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026")):
        text = text.replace(ch, esc)
    return text.replace("\u2028", "\\u2028").replace("\u2029", "\\u2029").encode("utf-8")


def go_json_indented(value):
    """Two-space indented JSON in the given member order, <, >, & escaped, no final line break:
    the layout of the sing-box documents the agent writes."""
    text = json.dumps(value, indent=2, ensure_ascii=False)
    for ch, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026")):
        text = text.replace(ch, esc)
    return text.replace("\u2028", "\\u2028").replace("\u2029", "\\u2029").encode("utf-8")


def read_bytes(path):
    """A file's bytes, or None when it does not exist."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def db_query(sql, params=(), path=None):
    """All rows of one query on the agent's database, on a connection of its own."""
    con = sqlite3.connect(path or DB_PATH, timeout=10)
    try:
        return con.execute(sql, params).fetchall()
    finally:
        con.close()


def db_script(sql, path=None):
    """Runs an SQL script (e.g. a trigger definition) on the agent's database."""
    con = sqlite3.connect(path or DB_PATH, timeout=10)
    try:
        con.executescript(sql)
        con.commit()
    finally:
        con.close()


# ---------------------------------------------------------------------------------------------
# Configuration file


class Raw(str):
    """A scalar written into YAML exactly as given (e.g. a port as a plain number)."""


DELETE = object()  # in overrides: drop the key from the defaults


def to_yaml(value, indent=0):
    """Block-style YAML for dicts, lists and scalars; strings are always double-quoted."""
    pad = " " * indent
    if isinstance(value, dict):
        if not value:
            return "{}"
        out = []
        for key, item in value.items():
            if isinstance(item, (dict, list)) and item:
                out.append("%s%s:\n%s" % (pad, key, to_yaml(item, indent + 2)))
            else:
                out.append("%s%s: %s" % (pad, key, _yaml_scalar(item)))
        return "\n".join(out)
    if isinstance(value, list):
        if not value:
            return "[]"
        out = []
        for item in value:
            if isinstance(item, (dict, list)) and item:
                nested = to_yaml(item, indent + 2).lstrip()
                out.append("%s- %s" % (pad, nested))
            else:
                out.append("%s- %s" % (pad, _yaml_scalar(item)))
        return "\n".join(out)
    return pad + _yaml_scalar(value)


def _yaml_scalar(value):
    if isinstance(value, Raw):
        return str(value)
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        return repr(value)
    if isinstance(value, (dict, list)):
        return "{}" if isinstance(value, dict) else "[]"
    return json.dumps(str(value), ensure_ascii=False)


def merge(base, overrides):
    """Deep merge; DELETE removes a key; lists and scalars replace."""
    result = copy.deepcopy(base)
    for key, value in overrides.items():
        if value is DELETE:
            result.pop(key, None)
        elif isinstance(value, dict) and isinstance(result.get(key), dict):
            result[key] = merge(result[key], value)
        else:
            result[key] = copy.deepcopy(value)
    return result


def default_config(port, panel_url, fake_bin):
    return {
        "server": {"port": str(port), "whitelist_ips": ["127.0.0.1"]},
        "singbox": {
            "config_path": AGENT_DIR + "/sing-box/config.json",
            "binary_path": fake_bin + "/sing-box",
            "server_ip": "192.0.2.10",
            "server_port": 443,
            "domain": "node.e2e.test",
            "cert_path": AGENT_DIR + "/certs/fullchain.pem",
            "key_path": AGENT_DIR + "/certs/privkey.pem",
            "ws_path": "/ws",
            "is_donor": False,
            "max_blocked": False,
        },
        "pelmar": {"url": panel_url, "server_id": "e2e-node-1"},
        "database": {"path": DB_PATH},
    }


# ---------------------------------------------------------------------------------------------
# Fake programs on the agent's PATH

_SYSTEMCTL = r'''#!{python}
import json, os, sys
STATE = {state!r}
with open(os.path.join(STATE, "systemctl.calls.jsonl"), "a", encoding="utf-8") as f:
    f.write(json.dumps(sys.argv[1:]) + "\n")
try:
    with open(os.path.join(STATE, "systemctl.json"), encoding="utf-8") as f:
        settings = json.load(f)
except FileNotFoundError:
    settings = {{}}
verb = sys.argv[1] if len(sys.argv) > 1 else ""
answer = settings.get(verb, {{}})
if answer.get("hang"):
    # Never answers; a child of its own keeps the output pipe open as well.
    import subprocess, time
    child = subprocess.Popen(["sleep", "1000000"])
    with open(os.path.join(STATE, "systemctl.hung.jsonl"), "a", encoding="utf-8") as f:
        f.write(json.dumps({{"argv": sys.argv[1:], "pids": [os.getpid(), child.pid]}}) + "\n")
    while True:
        time.sleep(1000)
sys.stdout.write(answer.get("stdout", ""))
sys.stderr.write(answer.get("stderr", ""))
sys.stdout.flush()
sys.exit(answer.get("exit", 0))
'''

_SINGBOX = r'''#!{python}
import json, os, shutil, sys
STATE = {state!r}
calls = os.path.join(STATE, "singbox.calls.jsonl")
args = sys.argv[1:]
record = {{"argv": args}}
try:
    with open(os.path.join(STATE, "singbox.json"), encoding="utf-8") as f:
        settings = json.load(f)
except FileNotFoundError:
    settings = {{}}
if len(args) >= 3 and args[0] == "check" and args[1] == "-c":
    target = args[2]
    record["file"] = target
    copies = os.path.join(STATE, "singbox-checks")
    os.makedirs(copies, exist_ok=True)
    copy_path = os.path.join(copies, "%d-%d" % (os.getpid(), len(os.listdir(copies))))
    try:
        shutil.copyfile(target, copy_path)
        record["copy"] = copy_path
    except OSError:
        record["copy"] = None
    with open(calls, "a", encoding="utf-8") as f:
        f.write(json.dumps(record) + "\n")
    if settings.get("accept", True):
        sys.exit(0)
    sys.stderr.write("\x1b[31mFATAL\x1b[0m[0000] decode config at %s: %s\n"
                     % (target, settings.get("reason", "unknown field")))
    sys.exit(1)
with open(calls, "a", encoding="utf-8") as f:
    f.write(json.dumps(record) + "\n")
if args[:1] == ["version"]:
    sys.stdout.write("sing-box version 1.11.0\n")
sys.exit(0)
'''


class FakeBin:
    """The directory of fake programs; settings live in JSON files the test may change anytime."""

    def __init__(self, root):
        self.state = os.path.join(root, "state")
        self.dir = os.path.join(root, "bin")
        # Same programs minus systemctl, for "systemctl cannot be started".
        self.dir_without_systemctl = os.path.join(root, "bin-nosystemctl")
        for d in (self.state, self.dir, self.dir_without_systemctl):
            os.makedirs(d, exist_ok=True)
        python = sys.executable or "/usr/bin/python3"
        self._install(self.dir, "systemctl", _SYSTEMCTL.format(python=python, state=self.state))
        for d in (self.dir, self.dir_without_systemctl):
            self._install(d, "sing-box", _SINGBOX.format(python=python, state=self.state))
        self.set_singbox_active(True)
        self.set_systemctl("reload")
        self.set_systemctl("restart")
        self.set_singbox_check(accept=True)

    @staticmethod
    def _install(directory, name, text):
        path = os.path.join(directory, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(path, 0o755)

    @property
    def singbox_path(self):
        return os.path.join(self.dir, "sing-box")

    def _settings(self, name):
        try:
            with open(os.path.join(self.state, name), encoding="utf-8") as f:
                return json.load(f)
        except FileNotFoundError:
            return {}

    def set_systemctl(self, verb, stdout="", exit=0, stderr="", hang=False):
        """How `systemctl <verb> ...` answers from now on; hang=True: never (with a child of
        its own holding the output open)."""
        settings = self._settings("systemctl.json")
        settings[verb] = {"stdout": stdout, "stderr": stderr, "exit": exit, "hang": hang}
        _write_atomic(
            os.path.join(self.state, "systemctl.json"), json.dumps(settings).encode("utf-8")
        )

    def set_singbox_active(self, active):
        if active:
            self.set_systemctl("is-active", "active\n", 0)
        else:
            self.set_systemctl("is-active", "inactive\n", 3)

    def systemctl_calls(self):
        """Every systemctl call so far, as argv lists (program name excluded)."""
        return _read_jsonl(os.path.join(self.state, "systemctl.calls.jsonl"))

    def hung_systemctl_pids(self):
        """The processes of every hung systemctl call so far: the program and its child."""
        pids = []
        for record in _read_jsonl(os.path.join(self.state, "systemctl.hung.jsonl")):
            pids.extend(record["pids"])
        return pids

    def set_singbox_check(self, accept=True, reason="unknown field"):
        _write_atomic(
            os.path.join(self.state, "singbox.json"),
            json.dumps({"accept": accept, "reason": reason}).encode("utf-8"),
        )

    def singbox_calls(self):
        """Every sing-box call: {"argv", and for check: "file", "content" (bytes or None)}."""
        calls = []
        for record in _read_jsonl(os.path.join(self.state, "singbox.calls.jsonl")):
            if "copy" in record:
                copy_path = record.pop("copy")
                record["content"] = None
                if copy_path:
                    with open(copy_path, "rb") as f:
                        record["content"] = f.read()
            calls.append(record)
        return calls


# ---------------------------------------------------------------------------------------------
# Fake HTTP neighbours


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class _RecordingHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):  # keep test output clean
        pass

    def _record(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        request = {
            "method": self.command,
            "path": self.path,
            "client": self.client_address[0],
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body,
            "at": time.monotonic(),
        }
        self.server.owner._add_request(request)
        return request

    def _answer(self, status, body, content_type="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_GET(self):
        self.server.owner._handle(self, self._record())

    do_POST = do_PUT = do_DELETE = do_HEAD = do_GET


class _FakeServer:
    def __init__(self, address):
        self._lock = threading.Lock()
        self._requests = []
        self.stopping = threading.Event()
        self._server = _Server(address, _RecordingHandler)
        self._server.owner = self
        self.address = self._server.server_address
        # A short poll keeps shutdown() quick at every teardown.
        self._thread = threading.Thread(
            target=self._server.serve_forever, kwargs={"poll_interval": 0.02}, daemon=True
        )
        self._thread.start()

    def _add_request(self, request):
        with self._lock:
            self._requests.append(request)

    def requests(self, path=None):
        """Recorded requests: dicts of method, path, client, headers (lower-case names), body,
        at (time.monotonic() when it arrived) and, for a held answer, answered."""
        with self._lock:
            items = list(self._requests)
        return [r for r in items if path is None or r["path"] == path]

    def wait_for_request(self, predicate, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for r in self.requests():
                if predicate(r):
                    return r
            time.sleep(0.05)
        raise AssertionError("no matching request within %ss; got %r" % (timeout, self.requests()))

    def stop(self):
        self.stopping.set()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=5)


class FakeController(_FakeServer):
    """sing-box's local controller: GET /connections and the endless GET /logs stream."""

    def __init__(self):
        self._snapshot = {"connections": [], "downloadTotal": 0, "memory": 25165824, "uploadTotal": 0}
        self._raw_connections = None
        self._log_lines = []
        self._subscribers = []
        self._sub_lock = threading.Lock()
        super().__init__(CONTROLLER_ADDR)

    def set_connections(self, snapshot=None, raw=None, status=200):
        """The next /connections answers: a dict (encoded as sing-box does) or raw bytes."""
        with self._lock:
            self._snapshot = snapshot if snapshot is not None else self._snapshot
            self._raw_connections = (status, raw) if raw is not None or status != 200 else None

    def set_log_lines(self, lines):
        """Lines sent to each new /logs subscriber: payload texts or (type, payload) pairs."""
        with self._lock:
            self._log_lines = list(lines)

    def push_log(self, payload, level="info"):
        """Sends one more line to every open /logs stream."""
        with self._sub_lock:
            for q in self._subscribers:
                q.put((level, payload))

    def log_subscribers(self):
        with self._sub_lock:
            return len(self._subscribers)

    def _handle(self, handler, request):
        path = request["path"].split("?", 1)[0]
        if request["method"] == "GET" and path == "/connections":
            with self._lock:
                raw, snapshot = self._raw_connections, self._snapshot
            if raw is not None:
                handler._answer(raw[0], raw[1] or b"")
            else:
                handler._answer(200, go_json(snapshot))
        elif request["method"] == "GET" and path == "/logs":
            self._stream_logs(handler)
        else:
            handler._answer(404, b"404 page not found\n", "text/plain; charset=utf-8")

    def _stream_logs(self, handler):
        q = queue.Queue()
        with self._lock:
            for line in self._log_lines:
                q.put(("info", line) if isinstance(line, str) else tuple(line))
        with self._sub_lock:
            self._subscribers.append(q)
        try:
            handler.send_response(200)
            handler.send_header("Content-Type", "application/json")
            handler.send_header("Transfer-Encoding", "chunked")
            handler.end_headers()
            while not self.stopping.is_set():
                try:
                    level, payload = q.get(timeout=0.1)
                except queue.Empty:
                    continue
                # sing-box writes "type" before "payload": not alphabetical here.
                data = b'{"type":%s,"payload":%s}\n' % (go_json(level), go_json(payload))
                handler.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                handler.wfile.flush()
        except OSError:
            pass  # the agent hung up
        finally:
            handler.close_connection = True
            with self._sub_lock:
                self._subscribers.remove(q)


class FakePanel(_FakeServer):
    """The Pelmar panel. Routes are patterns where <id> stands for one path segment."""

    DEFAULT_ROUTES = {
        ("POST", "/api/plek/register"): (200, b"{}"),
        ("GET", "/api/plek/<id>/users"): (200, b'{"users":[]}'),
        ("POST", "/api/plek/<id>/events"): (200, b"{}"),
        ("POST", "/api/plek/<id>/heartbeat"): (200, b"{}"),
        ("GET", "/max/domains.txt"): (200, b""),
        ("GET", "/max/ip.txt"): (200, b""),
    }

    def __init__(self, port=0):
        """port: 0 for a free one; a given one brings the panel back where it was."""
        self._routes = {}
        for (method, pattern), (status, body) in self.DEFAULT_ROUTES.items():
            self._routes[(method, pattern)] = (status, body, None, None)
        # Until the test writes a config from a dict, the settings pull fails (record untouched).
        self._routes[("GET", "/api/plek/<id>/config")] = (404, b"", None, None)
        super().__init__(("127.0.0.1", port))
        self.url = "http://127.0.0.1:%d" % self.address[1]

    def route(self, method, pattern, status=200, body=b"", content_type=None, hold=None):
        """Sets the answer for a route; body may be bytes, str or a JSON-able value. With `hold`
        (a threading.Event) each answer waits until the test sets it; the request then gets
        `answered` (time.monotonic() just before the answer is written)."""
        if not isinstance(body, (bytes, str)):
            body = json.dumps(body, separators=(",", ":"))
        if isinstance(body, str):
            body = body.encode("utf-8")
        with self._lock:
            self._routes[(method, pattern)] = (status, body, content_type, hold)

    def mirror_settings(self, config):
        """Makes the settings pull answer the config's own singbox values, so it changes nothing."""
        sb = config.get("singbox", {})
        answer = {
            "server_id": config.get("pelmar", {}).get("server_id", ""),
            "server_ip": sb.get("server_ip", ""),
            "server_port": sb.get("server_port", 0),
            "domain": sb.get("domain", ""),
            "cert_path": sb.get("cert_path", ""),
            "key_path": sb.get("key_path", ""),
            "ws_path": sb.get("ws_path", ""),
            "max_users": 1000,
            "agent_port": 0,
            "is_donor": sb.get("is_donor", False),
            "donor_target": sb.get("donor_target"),
            "max_blocked": sb.get("max_blocked", False),
        }
        typed = isinstance(answer["server_port"], int) and not isinstance(
            answer["server_port"], bool
        )
        if not typed or any(isinstance(v, Raw) for v in sb.values()):
            # Not expressible as the panel's typed answer: fail the pull instead.
            self.route("GET", "/api/plek/<id>/config", 404, b"")
            return
        self.route("GET", "/api/plek/<id>/config", 200, answer)

    def _match(self, method, path):
        with self._lock:
            routes = dict(self._routes)
        if (method, path) in routes:
            return routes[(method, path)]
        for (m, pattern), answer in routes.items():
            if m != method or "<id>" not in pattern:
                continue
            regex = "^" + re.escape(pattern).replace(re.escape("<id>"), "[^/]+") + "$"
            if re.match(regex, path):
                return answer
        return None

    def _handle(self, handler, request):
        path = request["path"].split("?", 1)[0]
        answer = self._match(request["method"], path)
        if answer is None:
            handler._answer(404, b"404 page not found", "text/plain; charset=utf-8")
            return
        status, body, content_type, hold = answer
        if hold is not None:
            # Capped only so that a test that forgets to release it cannot hang the fake.
            hold.wait(HOLD_CAP)
            request["answered"] = time.monotonic()
        if content_type is None:
            content_type = "text/plain" if path.startswith("/max/") else "application/json"
        handler._answer(status, body, content_type)


# ---------------------------------------------------------------------------------------------
# The agent process


def parse_response(data):
    """(status, headers with lower-case names, body) of one raw HTTP/1.x answer."""
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return status, headers, body


def _response_complete(data):
    if b"\r\n\r\n" not in data:
        return False
    _, headers, body = parse_response(data)
    if "content-length" in headers:
        return len(body) >= int(headers["content-length"])
    if headers.get("transfer-encoding", "").lower() == "chunked":
        return body.endswith(b"0\r\n\r\n")
    status = int(data.split(b" ", 2)[1])
    return status in (204, 304) or 100 <= status < 200


def _family(ip):
    return socket.AF_INET6 if ":" in ip else socket.AF_INET


class Agent:
    """One run of the agent binary (no arguments, env holds only PATH)."""

    def __init__(self, port, path, binary=None, name="agent", time_zone=None):
        self.port = int(port) if port is not None else None
        self.path = path
        self.time_zone = time_zone
        self.binary = binary or agent_binary()
        self.stderr_path = os.path.join(WORK_DIR, name + ".stderr")
        self.stdout_path = os.path.join(WORK_DIR, name + ".stdout")
        self.env = {}  # more environment, e.g. systemd's NOTIFY_SOCKET
        self.proc = None

    def start(self):
        os.makedirs(WORK_DIR, exist_ok=True)
        argv = [self.binary]
        setpriv = shutil.which("setpriv")
        if setpriv:
            # The agent dies with this test process, whatever happens to the test.
            argv = [setpriv, "--pdeathsig", "KILL", "--"] + argv
        env = {"PATH": self.path}
        if self.time_zone:
            env["TZ"] = self.time_zone  # read by the C library, not by the agent
        env.update(self.env)
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(
                argv,
                cwd="/",
                env=env,
                stdin=subprocess.DEVNULL,
                stdout=out,
                stderr=err,
            )
        return self

    # -- lifecycle

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def wait_ready(self, timeout=30):
        """Polls a TCP connect to the API port until it succeeds."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not self.running():
                raise AssertionError(
                    "agent exited with %s before listening; log:\n%s"
                    % (self.proc.returncode, self.stderr_text())
                )
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return self
            except OSError:
                time.sleep(0.02)
        raise AssertionError("agent not listening on %s within %ss" % (self.port, timeout))

    def signal(self, sig):
        if self.running():
            self.proc.send_signal(sig)

    def wait(self, timeout=10):
        """Waits for the exit; returns the exit status (negative: killed by that signal)."""
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(
                "agent still running after %ss; log:\n%s" % (timeout, self.stderr_text())
            ) from None

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)

    # -- output

    def stderr_text(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stdout_text(self):
        with open(self.stdout_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def log_lines(self, strict=True):
        """stderr lines without their "YYYY/MM/DD HH:MM:SS " prefix.

        strict: every line must carry the prefix; otherwise unprefixed lines are kept whole.
        """
        lines = []
        for line in self.stderr_text().splitlines():
            m = LOG_PREFIX.match(line)
            if m:
                lines.append(m.group(1))
            elif strict:
                raise AssertionError("log line without time prefix: %r" % line)
            else:
                lines.append(line)
        return lines

    def wait_for_log(self, text, timeout=30):
        """Returns the first log line containing text, polling until timeout."""
        deadline = time.monotonic() + timeout
        while True:
            for line in self.log_lines(strict=False):
                if text in line:
                    return line
            if time.monotonic() >= deadline:
                raise AssertionError(
                    "no log line with %r within %ss; log:\n%s" % (text, timeout, self.stderr_text())
                )
            time.sleep(0.05)

    # -- HTTP

    def connect(self, source_ip="127.0.0.1", timeout=10):
        """A TCP socket to the API port from source_ip (127.0.0.x or ::1)."""
        host = "::1" if ":" in source_ip else "127.0.0.1"
        s = socket.socket(_family(source_ip), socket.SOCK_STREAM)
        s.settimeout(timeout)
        s.bind((source_ip, 0))
        s.connect((host, self.port))
        return s

    def request(self, method, path, body=None, headers=None, source_ip="127.0.0.1", timeout=10):
        """One request on a fresh connection; returns (status, headers lower-cased, body)."""
        host = "::1" if ":" in source_ip else "127.0.0.1"
        conn = http.client.HTTPConnection(
            host, self.port, timeout=timeout, source_address=(source_ip, 0)
        )
        try:
            if isinstance(body, (dict, list)):
                body = json.dumps(body, separators=(",", ":"))
            if isinstance(body, str):
                body = body.encode("utf-8")
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            data = resp.read()
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, data
        finally:
            conn.close()

    def get_json(self, path, source_ip="127.0.0.1"):
        status, headers, body = self.request("GET", path, source_ip=source_ip)
        return status, json.loads(body) if body else None

    def raw(self, data, source_ip="127.0.0.1", timeout=5):
        """Sends bytes and reads one answer (until complete, closed or timeout)."""
        with self.connect(source_ip, timeout) as s:
            s.sendall(data)
            return self._read_answer(s, timeout)

    @staticmethod
    def _read_answer(s, timeout):
        received = b""
        deadline = time.monotonic() + timeout
        while not _response_complete(received):
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                break
            s.settimeout(remaining)
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            except ConnectionResetError:
                break
            if not chunk:
                break
            received += chunk
        return received


# ---------------------------------------------------------------------------------------------
# Per-test wiring


class E2ETestCase(unittest.TestCase):
    """Fresh /opt/tarvo-agent and /tmp/e2e, fakes running, everything stopped at teardown."""

    # Local time of the agent and of this process. Not UTC by default, so that local and UTC
    # times differ (by a non-whole hour, without daylight saving).
    time_zone = "Asia/Kolkata"

    def setUp(self):
        ensure_sandbox()
        os.environ["TZ"] = self.time_zone
        time.tzset()
        for d in (AGENT_DIR, WORK_DIR):
            shutil.rmtree(d, ignore_errors=True)
        os.makedirs(AGENT_DIR + "/sing-box")
        os.makedirs(WORK_DIR)
        self.fake_bin = FakeBin(os.path.join(WORK_DIR, "fakes"))
        self.controller = FakeController()
        self.addCleanup(self.controller.stop)
        self.panel = FakePanel()
        self.addCleanup(self.panel.stop)
        self.agents = []
        self.addCleanup(self._stop_agents)  # runs first: agents go before their neighbours
        self.config = None
        self.port = None

    def _stop_agents(self):
        for agent in self.agents:
            agent.kill()

    # -- configuration

    def write_config(self, overrides=None, **sections):
        """Writes config.yaml from the defaults merged with overrides; returns the dict.

        The panel's settings pull is set to answer the same singbox values.
        """
        port = free_port()
        config = default_config(port, self.panel.url, self.fake_bin.dir)
        config = merge(config, overrides or {})
        config = merge(config, sections)
        self.config = config
        self.port = config.get("server", {}).get("port", port)
        self.panel.mirror_settings(config)
        self.write_config_text(to_yaml(config) + "\n")
        return config

    def write_config_text(self, text):
        os.makedirs(AGENT_DIR, exist_ok=True)
        with open(CONFIG_PATH, "w", encoding="utf-8") as f:
            f.write(text)

    # -- agent

    def new_agent(self, port=None, systemctl=True):
        """An agent (not started) on the config's port; systemctl=False leaves it off PATH."""
        if systemctl:
            path = self.fake_bin.dir + ":" + os.environ.get("PATH", "/usr/bin:/bin")
        else:
            path = self.fake_bin.dir_without_systemctl
        port = port if port is not None else self.port
        agent = Agent(port, path, name="agent%d" % len(self.agents), time_zone=self.time_zone)
        self.agents.append(agent)
        return agent

    def start_agent(self, ready=True, **kwargs):
        agent = self.new_agent(**kwargs).start()
        if ready:
            agent.wait_ready()
        return agent

    def run_agent_to_exit(self, timeout=10, **kwargs):
        """Starts the agent, expects it to end by itself; returns (exit status, log lines)."""
        agent = self.new_agent(**kwargs).start()
        status = agent.wait(timeout)
        return status, agent.log_lines()


def local_now():
    return datetime.datetime.now().astimezone()


def utc_now():
    """The current UTC time without a zone, comparable with store_time()."""
    return datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)


def store_time(text):
    """A store time text ("YYYY-MM-DD HH:MM:SS", UTC) as a zone-less datetime."""
    return datetime.datetime.strptime(text, "%Y-%m-%d %H:%M:%S")


class SingleAgentCase(E2ETestCase):
    """One agent per test; the start-up full sync stops at registration, so only the test's own
    calls change keys and the sing-box file."""

    def setUp(self):
        super().setUp()
        self.panel.route("POST", "/api/plek/register", 503, b"maintenance")

    def start(self, overrides=None, **sections):
        self.write_config(overrides, **sections)
        self.agent = self.start_agent()
        self.path = self.config["singbox"]["config_path"]
        self.backup = self.path + ".backup"
        return self.agent
