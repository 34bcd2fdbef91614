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
import os
import random
import signal
import sqlite3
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
# Enough rows of the ended month for a reset of some forty batches.
ENDED_MONTH_ROWS = 400000


def store_text(local):
    """The store's UTC text of a local time tuple (year, month, day, hour, minute, second)."""
    return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(time.mktime(local + (0, 0, -1))))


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

    def assert_counted_once(self, db_path, early, where="1"):
        """Per key and domain, the rows (those `where` selects) add up to exactly what the
        controller reported for each connection the agent attributed."""
        counted = {}
        for uuid, domain, total in db_query(
                "SELECT uuid, domain, SUM(bytes) FROM traffic WHERE %s GROUP BY uuid, domain"
                % where, path=db_path):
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

        self.assert_counted_once(db_path, early)
        self.assertGreater(db_query("SELECT COUNT(*) FROM traffic", path=db_path)[0][0], 0)


    def wait_until(self, what, condition, timeout=90):
        """Waits until `condition()` gives something true, and gives it."""
        deadline = time.monotonic() + timeout
        while True:
            value = condition()
            if value:
                return value
            self.assertLess(time.monotonic(), deadline, what)
            time.sleep(0.005)

    def fill_ended_months(self, db_path):
        """May's and June's rows as a busy node leaves them, written behind the agent's back (its
        totals are built at the next start); returns each key's bytes per local month."""
        rng = random.Random(30)
        june_start = time.mktime((2026, 6, 1, 0, 0, 0, 0, 0, -1))
        july_start = time.mktime((2026, 7, 1, 0, 0, 0, 0, 0, -1))
        expected = {(ALICE, "2026-06"): 5000}  # the weeks the fold took into June already
        rows = []
        for i in range(ENDED_MONTH_ROWS):
            uuid = (ALICE, BOB, "")[i % 3]
            # A few from before a long stop, in May; the rest over June, its last second too.
            at = june_start - rng.uniform(0, 86400) if i % 1000 == 7 else \
                rng.uniform(june_start, july_start)
            if i == 11:
                at = july_start - 1
            stamp = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(at))
            month = time.strftime("%Y-%m", time.localtime(at))
            size = rng.randrange(1, 1 << 20)
            rows.append((uuid, "d%d.example" % (i % 50), size, stamp))
            if uuid:
                expected[(uuid, month)] = expected.get((uuid, month), 0) + size
        con = sqlite3.connect(db_path, timeout=10)
        try:
            con.execute("UPDATE traffic_summary_state SET deferred = 1")
            con.executemany("INSERT INTO traffic (uuid, domain, bytes, timestamp) VALUES (?, ?, ?, ?)",
                            rows)
            # The new month's first seconds, before its reset: they stay.
            con.execute("INSERT INTO traffic (uuid, domain, bytes, timestamp) VALUES (?, "
                        "'new-month.example', 777, ?)", (ALICE, store_text((2026, 7, 1, 0, 0, 30))))
            con.execute("INSERT INTO traffic_monthly (uuid, year_month, bytes) VALUES (?, "
                        "'2026-06', 5000)", (ALICE,))
            con.execute("DELETE FROM traffic_summary_state")
            con.commit()
        finally:
            con.close()
        return expected

    def reset_batches(self, db_path):
        rows = db_query("SELECT batches FROM traffic_reset_progress WHERE year_month = '2026-07'",
                        path=db_path)
        return rows[0][0] if rows else 0

    def test_a_month_reset_killed_midway_ends_with_every_byte_in_its_month(self):
        """kill -9 twice inside the first roll-up's reset of July, with June's 400,000 rows to
        move: the third run ends it, and each byte is in its month once."""
        self.write_config()
        db_path = self.config["database"]["path"]
        for marker in glob.glob("/tmp/vormi_reset_2026-0[67]"):
            os.remove(marker)
        self.fake_now = time.mktime((2026, 6, 20, 10, 0, 0, 0, 0, -1))
        self.run_agent()  # the store, as this agent makes it
        self.kill(signal.SIGTERM)
        expected = self.fill_ended_months(db_path)
        month_start = store_text((2026, 7, 1, 0, 0, 0))

        # Just after local midnight; the first roll-up (at a minute that is a multiple of 5)
        # resets the month.
        self.fake_now = time.mktime((2026, 7, 1, 0, 1, 0, 0, 0, -1))
        subscriptions = len(self.controller.requests("/logs"))
        self.run_agent()
        db_script(
            "INSERT OR IGNORE INTO users (uuid, router_name) VALUES ('%s', 'alice42'), "
            "('%s', 'bob7');" % (ALICE, BOB), path=db_path)
        subscriptions += 1
        self.wait_for_stream(subscriptions)
        self.open_connections(30)

        # Killed as soon as a batch has committed, then again after the next run's first ones.
        batches = self.wait_until("the reset never began", lambda: self.reset_batches(db_path))
        self.kill()
        left = db_query("SELECT COUNT(*) FROM traffic WHERE timestamp < ?", (month_start,),
                        path=db_path)[0][0]
        self.assertGreater(left, 0, "the kill came after the reset")
        # The connections whose bytes the agent had begun to count: all of theirs must be there.
        early = {cid for (cid,) in db_query("SELECT id FROM poll_connections", path=db_path)}
        self.run_agent()
        subscriptions += 1
        self.wait_for_stream(subscriptions)
        self.wait_until("the reset did not go on", lambda: self.reset_batches(db_path) > batches)
        self.kill()
        self.assertEqual(db_query("SELECT COUNT(*) FROM traffic_reset WHERE year_month = "
                                  "'2026-07'", path=db_path), [(0,)],
                         "the second kill came after the reset")
        self.run_agent()
        subscriptions += 1
        self.wait_for_stream(subscriptions)
        self.wait_until("the reset never ended", lambda: db_query(
            "SELECT 1 FROM traffic_reset WHERE year_month = '2026-07'", path=db_path))

        with self.model.lock:
            self.model.frozen = True
        self.wait_for_polls(3)
        self.kill(signal.SIGTERM)

        # Each ended month's bytes in its month, once; nothing of them left in the raw rows.
        months = {(uuid, month): total for uuid, month, total in db_query(
            "SELECT uuid, year_month, bytes FROM traffic_monthly", path=db_path)}
        self.assertEqual(months, expected)
        self.assertEqual(db_query("SELECT COUNT(*) FROM traffic WHERE timestamp < ?",
                                  (month_start,), path=db_path), [(0,)])
        self.assertEqual(db_query("SELECT COUNT(*) FROM traffic_reset_progress", path=db_path),
                         [(0,)])
        # July's: the first seconds before the reset, and the polls' of every run.
        self.assertEqual(db_query("SELECT uuid, bytes FROM traffic WHERE domain = "
                                  "'new-month.example'", path=db_path), [(ALICE, 777)])
        self.assert_counted_once(db_path, early, where="domain != 'new-month.example'")
        # The running totals are those of the rows left.
        self.assertEqual(
            db_query("SELECT uuid, bytes, rows FROM traffic_keys ORDER BY uuid", path=db_path),
            db_query("SELECT uuid, SUM(bytes), COUNT(*) FROM traffic GROUP BY uuid ORDER BY uuid",
                     path=db_path))
        # One line for July's reset, from the run that ended it, and no failure.
        resets = [line for agent in self.agents for line in agent.log_lines()
                  if "Traffic reset for new month" in line and "2026-07" in line]
        self.assertEqual(len(resets), 1, resets)
        self.assertTrue(resets[0].endswith("Traffic reset for new month: 2026-07"), resets)
        self.assertIn(resets[0], self.agents[-1].log_lines())


if __name__ == "__main__":
    unittest.main()
