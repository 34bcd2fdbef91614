"""kill -9 under write load (key creates, traffic pushes, batch replaces): after each restart the
database passes PRAGMA integrity_check and holds every write whose request was answered 200."""

import os
import random
import threading
import time
import unittest
import uuid

from faults import LISTED, install_quick_fakes, report
from harness import DB_PATH, SingleAgentCase, db_query

ROUNDS = 4
BATCH_KEYS = 500
PUSH_RECORDS = 20


class Writer(threading.Thread):
    """Sends one kind of write again and again until stopped; remembers what was answered 200."""

    def __init__(self, agent, kind, stop):
        super().__init__(daemon=True)
        self.agent, self.kind, self.stop = agent, kind, stop
        self.answered = []  # what each 200 promised: keys or traffic domains
        self.errors = 0

    def one(self):
        if self.kind == "create":
            key = str(uuid.uuid4())
            body = {"uuid": key, "router_id": "r-" + key[:8], "email": key[:8] + "@e2e.test"}
            return self.agent.request("POST", "/api/users", body, source_ip=LISTED)[0], [key]
        if self.kind == "push":
            marker = uuid.uuid4().hex
            domains = ["%s-%d.push.test" % (marker, i) for i in range(PUSH_RECORDS)]
            stats = [{"uuid": "pushed-key", "domain": d, "bytes": 1000 + i,
                      "timestamp": "2025-03-01T12:00:00+03:00"} for i, d in enumerate(domains)]
            return self.agent.request("POST", "/api/stats/push", {"stats": stats},
                                      source_ip=LISTED)[0], domains
        keys = [str(uuid.uuid4()) for _ in range(BATCH_KEYS)]
        body = {"users": [{"uuid": k, "router_id": "b"} for k in keys]}
        return self.agent.request("PUT", "/api/users/batch", body, source_ip=LISTED)[0], keys

    def run(self):
        while not self.stop.is_set():
            try:
                status, promised = self.one()
            except OSError:
                self.errors += 1
                if self.stop.wait(0.01):
                    return
                continue
            if status == 200:
                self.answered.append(promised)


class WriteLoadKillTest(SingleAgentCase):
    def test_kill_under_write_load_loses_no_answered_write(self):
        install_quick_fakes(self)
        agent = self.start()
        rng = random.Random(int(os.environ.get("TARVO_FAULT_SEED", "0")) or None)
        keys, domains = set(), set()
        answered = {"create": 0, "push": 0, "batch": 0}
        for round_number in range(ROUNDS):
            stop = threading.Event()
            writers = [Writer(agent, kind, stop)
                       for kind in ("create", "create", "push", "batch")]
            for w in writers:
                w.start()
            # Wait until each kind has been answered at least once, then kill at a random
            # moment of the load.
            deadline = time.monotonic() + 30
            while not all(w.answered for w in writers):
                self.assertLess(time.monotonic(), deadline, "no write answered")
                time.sleep(0.02)
            time.sleep(rng.uniform(0.0, 1.5))  # the kill moment, not a wait
            agent.proc.kill()
            agent.proc.wait(timeout=10)
            stop.set()
            for w in writers:
                w.join(15)
                self.assertFalse(w.is_alive())
                answered[w.kind] += len(w.answered)
                for promised in w.answered:
                    (domains if w.kind == "push" else keys).update(promised)

            agent = self.start_agent()
            self.assertEqual(db_query("PRAGMA integrity_check"), [("ok",)], round_number)
            stored_keys = {k for (k,) in db_query("SELECT uuid FROM users")}
            self.assertEqual(keys - stored_keys, set(), "answered keys lost")
            stored_domains = {d for (d,) in db_query(
                "SELECT domain FROM traffic WHERE uuid = 'pushed-key'")}
            self.assertEqual(domains - stored_domains, set(), "answered traffic rows lost")

        # Still writable after the last restart.
        status, _, body = agent.request("POST", "/api/users", {"uuid": "after-the-kills"})
        self.assertEqual(status, 200, body)
        self.assertEqual(db_query("SELECT is_active FROM users WHERE uuid = 'after-the-kills'"),
                         [(1,)])
        report("writes", "%d kills; answered before the kills: %d creates, %d pushes (%d rows), "
               "%d batches; none lost; database %d KiB"
               % (ROUNDS, answered["create"], answered["push"], len(domains), answered["batch"],
                  os.path.getsize(DB_PATH) // 1024))


if __name__ == "__main__":
    unittest.main()
