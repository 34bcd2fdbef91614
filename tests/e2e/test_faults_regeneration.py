"""kill -9 at random moments while the agent regenerates a 100,000-key sing-box document: the
file sing-box runs from and its backup are each always a whole document the agent wrote, never a
partial one, whatever moment the process dies at."""

import hashlib
import json
import os
import random
import threading
import time
import unittest
import uuid

from faults import LISTED, install_quick_fakes, report
from harness import SingleAgentCase, go_json_indented, read_bytes

KEYS = 100_000
ROUNDS = 10


def batch_body(keys):
    users = [{"uuid": k, "router_id": "r%d" % (i % 500)} for i, k in enumerate(keys)]
    return json.dumps({"users": users}, separators=(",", ":")).encode()


_checked = {}


def key_set(data):
    """The set of keys a document serves; fails on anything but a whole document in the agent's
    own encoding. Contents seen before are not parsed again (they are megabytes)."""
    digest = hashlib.sha256(data).digest()
    if digest not in _checked:
        document = json.loads(data)
        if go_json_indented(document) != data:
            raise AssertionError("the file parses but is not the agent's encoding of it")
        _checked[digest] = frozenset(u["uuid"] for u in document["inbounds"][0]["users"])
    return _checked[digest]


def temporaries(directory):
    return {n for n in os.listdir(directory) if ".tmp-" in n}


class Request(threading.Thread):
    """One PUT /api/users/batch whose answer may never come (the agent is killed)."""

    def __init__(self, agent, body):
        super().__init__(daemon=True)
        self.agent, self.body, self.status = agent, body, None

    def run(self):
        try:
            self.status = self.agent.request("PUT", "/api/users/batch", self.body,
                                             source_ip=LISTED, timeout=60)[0]
        except OSError:
            pass  # killed while it was being served


class RegenerationKillTest(SingleAgentCase):
    def test_kill_during_regeneration_leaves_whole_documents(self):
        reject = install_quick_fakes(self)
        agent = self.start()
        sets = [frozenset(str(uuid.uuid4()) for _ in range(KEYS)) for _ in range(2)]
        bodies = [batch_body(sorted(s)) for s in sets]

        # Both documents once, timed: the kill moments are spread over a whole run.
        durations = []
        for body, keys in zip(bodies, sets):
            started = time.monotonic()
            status, _, answer = agent.request("PUT", "/api/users/batch", body, timeout=60)
            durations.append(time.monotonic() - started)
            self.assertEqual(status, 200, answer)
            self.assertEqual(key_set(read_bytes(self.path)), keys)
        run_seconds = max(durations)

        rng = random.Random(int(os.environ.get("TARVO_FAULT_SEED", "0")) or None)
        sing_box_dir = os.path.dirname(self.path)
        mid_write = 0
        leftovers = set()
        rejected_rounds = 0
        for round_number in range(ROUNDS):
            current = key_set(read_bytes(self.path))
            target = 0 if current == sets[1] else 1
            # Every third round sing-box rejects the document: the kill may then land in the
            # restore of the backup.
            rejecting = round_number % 3 == 2
            if rejecting:
                open(reject, "w").close()
                rejected_rounds += 1
            elif os.path.exists(reject):
                os.unlink(reject)

            request = Request(agent, bodies[target])
            before = temporaries(sing_box_dir)
            request.start()
            if round_number % 2:
                # Inside a file replacement: as soon as a temporary file shows, or a moment
                # after.
                deadline = time.monotonic() + 60
                while (request.is_alive() and time.monotonic() < deadline
                       and not temporaries(sing_box_dir) - before):
                    time.sleep(0.0005)
                time.sleep(rng.uniform(0.0, 0.02))  # the kill moment, not a wait
            else:
                time.sleep(rng.uniform(0.0, run_seconds * 1.1))  # the kill moment, not a wait
            agent.proc.kill()
            agent.proc.wait(timeout=10)
            request.join(10)

            left = temporaries(sing_box_dir)
            mid_write += bool(left - leftovers)
            leftovers |= left
            for name in (self.path, self.backup):
                data = read_bytes(name)
                self.assertIsNotNone(data, name)
                self.assertIn(key_set(data), sets, "round %d: %s" % (round_number, name))
            if request.status == 200 and not rejecting:
                self.assertEqual(key_set(read_bytes(self.path)), sets[target])

            agent = self.start_agent()

        # The last agent still regenerates and serves whole documents.
        if os.path.exists(reject):
            os.unlink(reject)
        current = key_set(read_bytes(self.path))
        target = 0 if current == sets[1] else 1
        status, _, answer = agent.request("PUT", "/api/users/batch", bodies[target], timeout=60)
        self.assertEqual(status, 200, answer)
        self.assertEqual(key_set(read_bytes(self.path)), sets[target])
        self.assertEqual(key_set(read_bytes(self.backup)), current)
        # What the killed runs left half-written beside the file is gone.
        self.assertEqual(temporaries(sing_box_dir), set())
        report("regeneration", "%d kills, %d of them with a temporary file left (mid-write), "
               "%d rounds rejecting; %d temporary files removed by the next run; one run %.2f s"
               % (ROUNDS, mid_write, rejected_rounds, len(leftovers), run_seconds))


if __name__ == "__main__":
    unittest.main()
