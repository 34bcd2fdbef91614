"""The client half of bench/stats_scale.sh: asks the running agent each statistics endpoint,
times it, and watches the agent's CPU time and memory. Runs inside the benchmark's sandbox.

Run by stats_scale.sh as: python3 stats_scale_client.py PID PORT STORE META REQUESTS TIMEOUT
STARTED_AT READY_AT (TIMEOUT 0: none; the two times are the wall times of the agent's start and of
its first answer to GET /check).

Every request is a fresh loopback connection. Wall time is from the connect to the last byte of
the answer. The agent's CPU time of a request is utime+stime from /proc/PID/stat (all threads,
10 ms ticks) just before and just after it; the figure given is the mean over the endpoint's
requests, so the ticks' rounding evens out. Beside it, the same from the threads' schedstat
(nanoseconds), which the fast endpoints need. Before each request the client waits until the agent
is idle (no CPU tick in 0.3 s), and a request that a traffic roll-up overlapped (the agent runs
one after each poll that ends at a minute that is a multiple of 5) is asked again: the figures are
of the endpoints alone, and the roll-ups' own busy times are reported apart.
"""

import http.client
import json
import math
import os
import re
import statistics
import sys
import threading
import time

import agent_proc
from agent_proc import TICKS as TICK


def status_kb(pid):
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, rest = line.partition(":")
            if name in ("VmRSS", "VmHWM", "RssAnon", "RssFile", "RssShmem"):
                values[name] = int(rest.split()[0])
    return values


def store_bytes(path):
    return sum(os.path.getsize(path + suffix) for suffix in ("", "-wal")
               if os.path.exists(path + suffix))


class MemoryPeaks(threading.Thread):
    """The peaks of RSS and of its parts, sampled every 100 ms (VmHWM covers what falls
    between samples for the total)."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peaks, self.done = pid, {}, threading.Event()

    def run(self):
        while not self.done.wait(0.1):
            try:
                for name, kb in status_kb(self.pid).items():
                    self.peaks[name] = max(self.peaks.get(name, 0), kb)
            except FileNotFoundError:
                return


class Agent:
    def __init__(self, pid, port, timeout):
        self.pid, self.port, self.timeout = pid, port, timeout
        self.proc = agent_proc.Agent(pid)
        self.rollups = []  # (start, seconds) of the background work waited out
        self.asked_again = 0
        self.log = None  # a file for one line per request

    def get(self, path, timeout=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            connection.request("GET", path)
            answer = connection.getresponse()
            return answer.status, answer.read()
        finally:
            connection.close()

    def polls(self):
        status, body = self.get("/metrics", timeout=60)
        m = re.search(rb"^tarvo_agent_poll_duration_seconds_count(?:\{[^}]*\})? (\S+)$", body,
                      re.M)
        return float(m.group(1)) if status == 200 and m else 0.0

    def wait_idle(self, limit=1800):
        """Returns once the agent used no CPU tick in 0.3 s; a wait longer than a second is
        recorded as background work."""
        began = time.time()
        while True:
            before = self.proc.cpu_ticks()
            time.sleep(0.3)
            if self.proc.cpu_ticks() == before:
                break
            if time.time() - began > limit:
                sys.exit("the agent stayed busy for %d s" % limit)
        waited = time.time() - began - 0.3
        if waited > 1:
            self.rollups.append((began, waited))

    def measure(self, path):
        """(wall seconds or None on time-out, CPU ticks, CPU ns, status, answer bytes)."""
        while True:
            # The count is taken before the idle wait: a poll (and its roll-up) that starts
            # between the wait and the request still shows as a change afterwards.
            checked, polls = time.time(), self.polls()
            self.wait_idle()
            if self.polls() != polls:
                continue  # a poll came during the wait: look again
            cpu, ns, started = self.proc.cpu_ticks(), self.proc.cpu_ns(), time.perf_counter()
            began = time.time()
            try:
                status, body = self.get(path, timeout=self.timeout or None)
                wall = time.perf_counter() - started
            except TimeoutError:
                status, body, wall = 0, b"", None
            used, used_ns = self.proc.cpu_ticks() - cpu, self.proc.cpu_ns() - ns
            polls_after = self.polls()
            overlapped = polls_after != polls and crosses_rollup_minute(checked, time.time())
            if self.log:
                self.log.write(f"{time.strftime('%H:%M:%S', time.localtime(began))} {path} "
                               f"{'-' if wall is None else f'{wall:.4f}'} {used} {used_ns} "
                               f"{status} polls {polls:.0f}->{polls_after:.0f}"
                               f"{' asked again' if overlapped else ''}\n")
                self.log.flush()
            if overlapped:
                self.asked_again += 1
                continue  # a roll-up ran beside it: ask again
            return wall, used, used_ns, status, body


def crosses_rollup_minute(start, end):
    t = start
    while True:
        if time.localtime(t).tm_min % 5 == 0:
            return True
        if t >= end:
            return False
        t = min(t + 30, end)


def p99(values):
    ordered = sorted(values)
    return ordered[max(0, math.ceil(0.99 * len(ordered)) - 1)]


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    pid, port = int(sys.argv[1]), int(sys.argv[2])
    store, meta_path = sys.argv[3], sys.argv[4]
    requests, timeout = int(sys.argv[5]), float(sys.argv[6])
    started_at, ready_at = float(sys.argv[7]), float(sys.argv[8])
    copied_bytes = int(sys.argv[9])
    with open(meta_path) as f:
        meta = json.load(f)

    peaks = MemoryPeaks(pid)
    peaks.start()
    agent = Agent(pid, port, timeout)
    print(f"store: {meta['layout']} layout, {meta['observations']} observations in "
          f"{meta['rows']} rows, week ending {meta['week_end_utc']} UTC "
          f"({(time.time() - meta['week_end_epoch']) / 60:.0f} min ago)")
    print(f"load average at start: {loadavg()}")
    print(f"start-up until GET /check answered: {ready_at - started_at:.2f} s "
          f"(polled every 0.1 s)")
    print(f"store size: {copied_bytes} bytes as copied, {store_bytes(store)} bytes after start-up "
          f"(file + WAL)")

    busiest, median = meta["busiest_key"], meta["median_key"]
    endpoints = [
        ("top-users?period=7d", "/api/stats/top-users?period=7d"),
        ("top-users (24 h)", "/api/stats/top-users"),
        ("top-users?period=1h", "/api/stats/top-users?period=1h"),
        ("monthly", "/api/stats/monthly"),
        ("domains/top", "/api/stats/domains/top"),
        ("server", "/api/stats/server"),
    ]
    for label, key in (("busiest", busiest), ("median", median)):
        endpoints += [
            (f"traffic/:uuid ({label})", f"/api/stats/traffic/{key}"),
            (f":uuid ({label})", f"/api/stats/{key}"),
            (f"domains/:uuid ({label})", f"/api/stats/domains/{key}"),
            (f"monthly/:uuid ({label})", f"/api/stats/monthly/{key}"),
        ]

    # The first answer of each endpoint, kept to compare builds (the windowed ones move on).
    answers = time.strftime("/var/tmp/tarvo-stats-scale/answers-%Y%m%d-%H%M%S")
    os.makedirs(answers, exist_ok=True)
    agent.log = open(f"{answers}/requests.txt", "w")
    agent.log.write("start path wall_s cpu_ticks cpu_ns status polls\n")
    print(f"{requests} requests per endpoint" + (f", time limit {timeout:g} s each" if timeout
                                                  else ", no time limit"))
    header = ("endpoint", "median ms", "p99 ms", "CPU ms/req", "CPU ms/req (schedstat)",
              "answer bytes", "status")
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    results = {}
    for label, path in endpoints:
        walls, ticks, nanos, statuses, sizes, timed_out = [], [], [], set(), set(), 0
        for _ in range(requests):
            wall, used, used_ns, status, body = agent.measure(path)
            ticks.append(used)
            nanos.append(used_ns)
            if not walls and wall is not None:
                name = re.sub(r"[^A-Za-z0-9]+", "_", label).strip("_")
                with open(f"{answers}/{name}.json", "wb") as f:
                    f.write(body)
            if wall is None:
                timed_out += 1
                continue
            walls.append(wall)
            statuses.add(status)
            sizes.add(len(body))
        cpu = (f"{1000 * statistics.mean(ticks) / TICK:.1f}", f"{statistics.mean(nanos) / 1e6:.2f}")
        if walls:
            row = (label, f"{1000 * statistics.median(walls):.1f}", f"{1000 * p99(walls):.1f}",
                   *cpu, "/".join(str(s) for s in sorted(sizes)),
                   "/".join(str(s) for s in sorted(statuses)))
        else:
            row = (label, "-", "-", *cpu, "-", "-")
        if timed_out:
            row = row[:-1] + (row[-1] + f", {timed_out} over {timeout:g} s",)
        print("| " + " | ".join(row) + " |", flush=True)
        results[label] = walls

    peaks.done.set()
    peaks.join()
    final = status_kb(pid)
    mb = lambda kb: f"{kb / 1024:.1f} MB"  # noqa: E731
    print(f"agent peak RSS (VmHWM): {mb(final['VmHWM'])}; sampled peaks: RssAnon "
          f"{mb(peaks.peaks.get('RssAnon', 0))}, RssFile {mb(peaks.peaks.get('RssFile', 0))}, "
          f"RssShmem {mb(peaks.peaks.get('RssShmem', 0))} (the store lies on tmpfs: its mapped "
          f"pages count as RssShmem)")
    print(f"store size at the end: {store_bytes(store)} bytes (file + WAL)")
    print(f"requests asked again because a traffic roll-up ran beside them: {agent.asked_again}")
    if agent.rollups:
        print("background work waited out (traffic roll-ups): " + ", ".join(
            f"{time.strftime('%H:%M:%S', time.localtime(start))} {seconds:.1f} s"
            for start, seconds in agent.rollups))
    print(f"load average at the end: {loadavg()}")
    print(f"first answers and one line per request kept in {answers}")


if __name__ == "__main__":
    main()
