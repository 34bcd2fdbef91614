"""The database's file system fills up (a small tmpfs where the database lives): writes fail with
an answer that says so, nothing crashes, reads and /check go on, and writes succeed again once
space is freed."""

import json
import os
import subprocess
import unittest
import uuid

from faults import LISTED, LatencyProbe, install_quick_fakes, report
from harness import AGENT_DIR, SingleAgentCase, db_query

DB_DIR = AGENT_DIR + "/db"
DB_FILE = DB_DIR + "/agent.db"
FILLER = DB_DIR + "/filler"


def fill(path):
    """Writes zeros until the file system has no room left; returns the bytes written."""
    written = 0
    chunk = b"\0" * 65536
    with open(path, "wb", buffering=0) as f:
        while True:
            try:
                written += f.write(chunk)
            except OSError:
                break
        # The last blocks: smaller pieces until nothing fits.
        for size in (4096, 512, 1):
            while True:
                try:
                    written += f.write(b"\0" * size)
                except OSError:
                    break
    return written


class DiskFullTest(SingleAgentCase):
    def setUp(self):
        super().setUp()
        os.makedirs(DB_DIR)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m,mode=0755", "tmpfs", DB_DIR],
                       check=True)
        # Lazily: the agent may still hold the files when this runs.
        self.addCleanup(subprocess.run, ["umount", "-l", DB_DIR], check=False)

    def create(self, key):
        status, _, body = self.agent.request("POST", "/api/users", {"uuid": key},
                                             source_ip=LISTED)
        return status, body

    def test_writes_fail_clearly_and_recover_when_space_returns(self):
        install_quick_fakes(self)
        agent = self.start(database={"path": DB_FILE})
        self.assertEqual(self.create("before-full"), (200, self.created("before-full")))
        filled = fill(FILLER)

        # A few writes may still land in pages the database already holds; after that every
        # write must fail with a 500 that names the cause, and the agent stays up.
        failures, answered = [], []
        for i in range(200):
            key = "while-full-%d" % i
            status, body = self.create(key)
            if status == 200:
                answered.append(key)
            else:
                failures.append((status, body))
            if len(failures) >= 20:
                break
        self.assertGreaterEqual(len(failures), 20, "writes kept succeeding on a full disk")
        for status, body in failures:
            self.assertEqual(status, 500, body)
            self.assertIn("full", json.loads(body)["error"], body)

        keys = [str(uuid.uuid4()) for _ in range(200)]
        status, _, body = agent.request(
            "PUT", "/api/users/batch", {"users": [{"uuid": k} for k in keys]})
        self.assertEqual(status, 500, body)
        self.assertIn("full", json.loads(body)["error"], body)

        # A push the store cannot take stores none of its records and says so, so it can be
        # sent again; it must not take the agent down either.
        stats = [{"uuid": "k", "domain": "full.test", "bytes": 1,
                  "timestamp": "2025-03-01T12:00:00Z"}]
        status, _, body = agent.request("POST", "/api/stats/push", {"stats": stats})
        self.assertEqual(status, 500, body)
        self.assertIn("full", json.loads(body)["error"], body)

        probe = LatencyProbe(agent)
        for _ in range(5):
            probe.probe()
        self.assertEqual(probe.failures, [])
        status, _, body = agent.request("GET", "/api/users")
        self.assertEqual(status, 200, body)
        self.assertTrue(agent.running(), agent.stderr_text())

        os.unlink(FILLER)
        self.assertEqual(self.create("after-full"), (200, self.created("after-full")))
        status, _, body = agent.request(
            "PUT", "/api/users/batch", {"users": [{"uuid": k} for k in keys]})
        self.assertEqual((status, body), (200, b'{"message":"Updated 200 users"}'))
        self.assertEqual(db_query("SELECT COUNT(*) FROM traffic WHERE domain = 'full.test'",
                                  path=DB_FILE), [(0,)])
        status, _, body = agent.request("POST", "/api/stats/push", {"stats": stats})
        self.assertEqual((status, body), (200, b'{"message":"Saved 1 stats records"}'))
        self.assertEqual(db_query("PRAGMA integrity_check", path=DB_FILE), [("ok",)])
        stored = {k for (k,) in db_query("SELECT uuid FROM users WHERE is_active = 1",
                                         path=DB_FILE)}
        self.assertEqual(stored, set(keys))
        every = {k for (k,) in db_query("SELECT uuid FROM users", path=DB_FILE)}
        self.assertLessEqual({"before-full", "after-full", *answered}, every)
        report("disk", "filled %d KiB; %d creates still landed, then %d failed with %r; "
               "writes back after freeing" % (filled // 1024, len(answered), len(failures),
                                              failures[0][1].decode()))

    @staticmethod
    def created(key):
        return b'{"message":"User created successfully","uuid":"%s"}' % key.encode()


if __name__ == "__main__":
    unittest.main()
