"""Traffic is counted exactly once across restarts: the agent is killed with SIGKILL at random
moments (inside polls too), stopped with SIGTERM once, and started again on the same store, while
the fake controller's connections keep moving bytes. At the end, per key and domain, the traffic
rows add up to exactly what the controller reported for the connections the agent attributed.

The poll comes every two minutes of the agent's clock. To run many polls in a few minutes, the
agent runs under libfaketime (an LD_PRELOAD library of the C library's clock functions, set up
through its own FAKETIME variable, which the agent never reads), twenty times faster than the
wall clock. Its clock goes on from where the last run left it, so time never runs backwards
between runs.
"""

import glob
import math
import random
import signal
import threading
import time
import unittest

from harness import SingleAgentCase, db_query, db_script, go_json

ALICE = "3f9c1a52-8d4b-4c61-9a0e-2b7d5e8f1c30"
BOB = "b2e4d6f8-1a3c-4e5f-8a9b-0c1d2e3f4a5b"
SOURCES = {"10.0.0.1": (ALICE, "alice42"), "10.0.0.2": (BOB, "bob7"), "10.0.0.9": (None, None)}
SPEED = 20
POLL_REAL_SECONDS = 120 / SPEED
# The agent's clock starts in the middle of a month, far from any month's reset or week's fold.
FAKE_START = time.mktime((2026, 6, 15, 10, 0, 0, 0, 0, -1))


def faketime_library():
    found = glob.glob("/usr/lib/*/faketime/libfaketimeMT.so.1")
    return found[0] if found else None


class GrowingController:
    """What the fake controller serves: connections whose totals grow on every snapshot."""

    def __init__(self, seed):
        self.random = random.Random(seed)
        self.lock = threading.Lock()
        self.connections = {}  # id -> {"source", "host", "upload", "download"}
        self.frozen = False
        self.snapshots = 0
        self.next_number = 1000

    def add(self, count, source):
        with self.lock:
            for _ in range(count):
                cid = "c%05d" % len(self.connections)
                self.connections[cid] = {
                    "source": source,
                    "host": "%s.%s.example" % (cid, source.replace(".", "-")),
                    "upload": 0,
                    "download": 0,
                }

    def log_lines(self, source):
        """The lines sing-box writes for a new connection from `source` (none for no user)."""
        _, router = SOURCES[source]
        with self.lock:
            self.next_number += 1
            number = self.next_number
        lines = ["[%d 0ms] inbound/vless[0]: inbound connection from %s:40000" % (number, source)]
        if router:
            lines.append("[%d 1ms] inbound/vless[0]: [%s] inbound connection to x:443"
                         % (number, router))
        return lines

    def snapshot(self):
        with self.lock:
            self.snapshots += 1
            items = []
            for cid, c in self.connections.items():
                if not self.frozen:
                    c["upload"] += self.random.randrange(0, 3000)
                    c["download"] += self.random.randrange(0, 90000)
                items.append({
                    "chains": ["direct"], "download": c["download"], "id": cid,
                    "metadata": {"destinationIP": "", "destinationPort": "443", "host": c["host"],
                                 "network": "tcp", "sourceIP": c["source"],
                                 "sourcePort": "40000", "type": "vless/vless-in"},
                    "rule": "final", "start": "2026-06-15T10:00:00Z", "upload": c["upload"],
                })
            return {"connections": items, "downloadTotal": 0, "memory": 0, "uploadTotal": 0}

    def totals(self):
        with self.lock:
            return {cid: dict(c) for cid, c in self.connections.items()}


@unittest.skipUnless(faketime_library(), "libfaketime is not installed")
class RestartFaultTest(SingleAgentCase):
    def setUp(self):
        super().setUp()
        self.model = GrowingController(seed=1812)
        controller = self.controller
        original = controller._handle

        def handle(handler, request):
            if request["method"] == "GET" and request["path"] == "/connections":
                handler._answer(200, go_json(self.model.snapshot()))
                self.polled.set()
            else:
                original(handler, request)

        controller._handle = handle
        self.polled = threading.Event()
        self.fake_now = FAKE_START

    # -- the agent under a fast clock

    def run_agent(self):
        """Starts the agent with its clock going on from the last run's."""
        offset = math.ceil(self.fake_now - time.time())
        agent = self.new_agent()
        agent.env = {"LD_PRELOAD": faketime_library(), "FAKETIME": "%+ds x%d" % (offset, SPEED)}
        self.started_real = time.time()
        self.started_fake = time.time() + offset
        agent.start().wait_ready(timeout=30)
        self.agent = agent
        return agent

    def note_stop(self):
        self.fake_now = self.started_fake + (time.time() - self.started_real) * SPEED + 1

    def kill(self, sig=signal.SIGKILL):
        self.agent.signal(sig)
        self.agent.wait(timeout=30)
        self.note_stop()

    def wait_for_stream(self, count):
        """Waits until the agent has taken up `count` log stream subscriptions in all."""
        deadline = time.monotonic() + 30
        while len(self.controller.requests("/logs")) < count:
            self.assertLess(time.monotonic(), deadline, "the agent never followed the log stream")
            time.sleep(0.02)

    def open_connections(self, count):
        """New connections from each source, announced on the log stream of the running agent."""
        for source in SOURCES:
            self.model.add(count, source)
            for line in self.model.log_lines(source):
                self.controller.push_log(line)

    def wait_for_polls(self, count):
        for _ in range(count):
            self.polled.clear()
            self.assertTrue(self.polled.wait(POLL_REAL_SECONDS * 4), "no poll came")

    # -- the test

    def test_every_byte_is_counted_once_across_kills_and_restarts(self):
        self.write_config()
        db_path = self.config["database"]["path"]
        self.run_agent()
        db_script(
            "INSERT INTO users (uuid, router_name) VALUES ('%s', 'alice42'), ('%s', 'bob7');"
            % (ALICE, BOB), path=db_path)
        subscriptions = 1
        self.wait_for_stream(subscriptions)
        self.open_connections(150)
        # The first poll attributes the first connections through the stream.
        self.wait_for_polls(2)
        early = set(self.model.totals())

        rng = random.Random(7)
        kills = 0
        for round_number in range(12):
            if round_number == 6:
                self.kill(signal.SIGTERM)  # one clean stop among the kills
            else:
                if rng.random() < 0.5:
                    # Inside a poll: just after the controller has answered.
                    self.polled.clear()
                    self.assertTrue(self.polled.wait(POLL_REAL_SECONDS * 4))
                    time.sleep(rng.uniform(0, 0.05))
                else:
                    time.sleep(rng.uniform(0, POLL_REAL_SECONDS * 1.5))
                self.kill()
                kills += 1
            time.sleep(rng.uniform(0, 1))  # down for a while; the connections keep moving bytes
            self.run_agent()
            subscriptions += 1
            self.wait_for_stream(subscriptions)
            if round_number % 3 == 0:
                self.open_connections(20)
        self.assertGreaterEqual(kills, 10)

        # The end: the connections stop moving; two polls store the last bytes.
        with self.model.lock:
            self.model.frozen = True
        self.wait_for_polls(3)
        self.kill(signal.SIGTERM)

        counted = {}
        for uuid, domain, total in db_query(
                "SELECT uuid, domain, SUM(bytes) FROM traffic GROUP BY uuid, domain", path=db_path):
            counted[(uuid, domain)] = total
        expected_keys = {uuid for uuid, _ in SOURCES.values() if uuid}
        self.assertLessEqual({uuid for uuid, _ in counted}, expected_keys)
        wrong, partial, missed = [], [], []
        for cid, c in self.model.totals().items():
            uuid, _ = SOURCES[c["source"]]
            total = c["upload"] + c["download"]
            got = counted.pop((uuid, c["host"]), 0) if uuid else 0
            if uuid is None:
                continue
            if got not in (0, total):
                partial.append((cid, got, total))
            if cid in early and got != total:
                missed.append((cid, got, total))
        for (uuid, domain), total in counted.items():
            wrong.append((uuid, domain, total))  # rows of a connection no key should have
        self.assertEqual(wrong, [], "rows for unattributable connections")
        self.assertEqual(partial, [], "connections counted other than exactly once")
        self.assertEqual(missed, [], "connections attributed before the first kill not counted")
        self.assertGreater(db_query("SELECT COUNT(*) FROM traffic", path=db_path)[0][0], 0)


if __name__ == "__main__":
    unittest.main()
