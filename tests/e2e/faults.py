"""Shared pieces of the fault tests: quick neighbour programs, latency probes, the agent's memory.

The harness's fake programs are Python scripts that record every call; the fault tests make
thousands of calls (every /api/health runs systemctl, every regeneration runs sing-box check on
a document of megabytes), so they put small shell programs in their place that only answer.
"""

import os
import resource
import statistics
import subprocess
import time

LISTED = "127.0.0.1"
UNLISTED = "127.0.0.2"

_SYSTEMCTL = """#!/bin/sh
[ "$1" = is-active ] && echo active
exit 0
"""

# Rejects the document while the file REJECT exists beside it.
_SINGBOX = """#!/bin/sh
if [ "$1" = check ] && [ -e "{reject}" ]; then
  echo "FATAL decode config: rejected by the test" >&2
  exit 1
fi
exit 0
"""


def install_quick_fakes(case):
    """Replaces the fake systemctl and sing-box of the case's fake-bin with answer-only scripts.

    Returns the path whose existence makes sing-box check reject a document."""
    reject = os.path.join(case.fake_bin.state, "reject")
    for name, text in (("systemctl", _SYSTEMCTL), ("sing-box", _SINGBOX.format(reject=reject))):
        path = os.path.join(case.fake_bin.dir, name)
        tmp = path + ".new"
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(tmp, 0o755)
        os.replace(tmp, path)
    return reject


def raise_file_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def rss_kb(pid):
    """Resident set size of a process in KiB."""
    with open("/proc/%d/status" % pid, encoding="ascii") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for pid %d" % pid)


def timed_request(agent, path, source_ip=LISTED, timeout=10):
    """(status, seconds) of one GET on a fresh connection."""
    started = time.monotonic()
    status, _, _ = agent.request("GET", path, source_ip=source_ip, timeout=timeout)
    return status, time.monotonic() - started


class LatencyProbe:
    """Collects the latency of /check and /api/health from a listed client and, beside each
    pair, of the machine itself: the test starting the same systemctl program that /api/health
    starts (recorded as "machine")."""

    PATHS = ("/check", "/api/health")

    def __init__(self, agent):
        self.agent = agent
        self.samples = {path: [] for path in self.PATHS + ("machine",)}
        self.failures = []
        self.control = [os.path.join(agent.path.split(":")[0], "systemctl"), "is-active",
                        "sing-box"]

    def probe(self):
        for path in self.PATHS:
            try:
                status, seconds = timed_request(self.agent, path)
            except OSError as e:
                self.failures.append((path, repr(e)))
                continue
            if status != 200:
                self.failures.append((path, status))
            self.samples[path].append(seconds)
        started = time.monotonic()
        subprocess.run(self.control, stdout=subprocess.DEVNULL, check=False)
        self.samples["machine"].append(time.monotonic() - started)

    def figures(self):
        """{path: (samples, median ms, p95 ms, max ms)}."""
        out = {}
        for path, values in self.samples.items():
            if values:
                ordered = sorted(values)
                p95 = ordered[min(len(ordered) - 1, int(len(ordered) * 0.95))]
                out[path] = (len(values), statistics.median(values) * 1000, p95 * 1000,
                             ordered[-1] * 1000)
        return out


def assert_latency(case, probe, quiet=None, bound_ms=100.0, minimum=5):
    """Every probe answered 200; the median and the 95th percentile of each path are under the
    bound. A single slow sample on a shared machine does not fail the test.

    The machine is shared and at times so loaded that it, not the agent, sets the figures. Two
    things scale the bound then, never below `bound_ms`: `quiet`, a probe of the same agent
    before any fault (a figure that already passed the bound there may reach one and a half
    times its quiet value), and the machine's own figures taken beside the probes (when starting
    systemctl is slower now than in the quiet probe, the bound grows by the same ratio). An agent
    held up by a fault takes seconds, far beyond either."""
    case.assertEqual(probe.failures, [])
    figures = probe.figures()
    quiet_figures = quiet.figures() if quiet else {}
    slower_median = slower_p95 = 1.0
    if "machine" in quiet_figures:
        _, machine_median, machine_p95, _ = figures["machine"]
        _, quiet_machine_median, quiet_machine_p95, _ = quiet_figures["machine"]
        slower_median = max(1.0, machine_median / quiet_machine_median)
        slower_p95 = max(1.0, machine_p95 / quiet_machine_p95)
    for path in probe.PATHS:
        count, median, p95, _ = figures[path]
        case.assertGreaterEqual(count, minimum, path)
        _, quiet_median, quiet_p95, _ = quiet_figures.get(path, (0, 0.0, 0.0, 0.0))
        message = (path, figures, quiet_figures)
        case.assertLess(median, max(bound_ms, 1.5 * quiet_median) * slower_median, message)
        case.assertLess(p95, max(bound_ms, 1.5 * quiet_p95) * slower_p95, message)
    return figures


def quiet_probe(agent, count=30, pace=0.1):
    """Latency figures of an agent with nothing else going on: the machine's own share."""
    probe = LatencyProbe(agent)
    for _ in range(count):
        probe.probe()
        time.sleep(pace)  # the probing pace
    return probe


def report(name, text):
    """A figure line on stderr, for docs/reliability.md."""
    print("[%s] %s" % (name, text), flush=True)


class FaultyServer:
    """A neighbour that misbehaves on every connection, in one of these modes:

    - "hung": accepts and never answers;
    - "slow": sends a valid answer head one byte a second;
    - "garbage": sends bytes that are not HTTP, then closes;
    - "huge": answers 200 and sends a body without end (up to `huge_bytes`), no line breaks.

    Stopping it closes every connection, as a restarted neighbour does."""

    def __init__(self, address, mode, huge_bytes=320 << 20):
        import socket
        import threading

        self.mode, self.huge_bytes = mode, huge_bytes
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._connections = []
        self.accepted = 0
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(address)
        self._listener.listen(128)
        self._listener.settimeout(0.05)
        self.address = self._listener.getsockname()
        self._threads = [threading.Thread(target=self._accept, daemon=True)]
        self._threads[0].start()

    def _accept(self):
        import threading

        while not self._stop.is_set():
            try:
                conn, _ = self._listener.accept()
            except OSError:
                continue
            with self._lock:
                self._connections.append(conn)
                self.accepted += 1
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            t.start()

    def _serve(self, conn):
        try:
            conn.settimeout(1.0)
            if self.mode == "hung":
                self._stop.wait()
            elif self.mode == "slow":
                head = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{}"
                for byte in head:
                    conn.sendall(bytes([byte]))
                    if self._stop.wait(1.0):
                        return
                self._stop.wait()
            elif self.mode == "garbage":
                conn.sendall(b"\x00\xff\xfe GARBAGE \x1b[31m{{{{" * 256)
            elif self.mode == "huge":
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                             b"Connection: close\r\n\r\n[\"")
                piece = b"a" * (1 << 20)
                sent = 0
                while sent < self.huge_bytes and not self._stop.is_set():
                    conn.sendall(piece)
                    sent += len(piece)
                self._stop.wait()
        except OSError:
            pass  # the agent gave up on the connection
        finally:
            conn.close()

    def stop(self):
        self._stop.set()
        self._listener.close()
        with self._lock:
            for conn in self._connections:
                try:
                    conn.shutdown(2)
                except OSError:
                    pass
        self._threads[0].join(5)
