"""A systemctl that never returns: every key change still answers, with the time-out in its
error; GET /api/health answers; the hung programs and what they started are killed, none is left
running. The binary's own limits apply (reload 10 s, restart 15 s, is-active 5 s)."""

import json
import sys
import threading
import time
import unittest

from harness import SingleAgentCase, db_query

RESTART_TIMED_OUT = "failed to restart sing-box: timed out after 15s"
WAIT = 120  # how long a client waits for an answer: far past the limits, only against a hang


class Call(threading.Thread):
    """An API call in the background; its answer may take the commands' whole limits."""

    def __init__(self, agent, method, path, body=None):
        super().__init__(daemon=True)
        self.agent, self.method, self.path, self.body = agent, method, path, body
        self.answer = None
        self.seconds = None

    def run(self):
        started = time.monotonic()
        status, _, body = self.agent.request(self.method, self.path, self.body, timeout=WAIT)
        self.seconds = time.monotonic() - started
        self.answer = (status, json.loads(body))


def running(pid):
    """Whether a process is still running (a zombie is not)."""
    try:
        with open("/proc/%d/stat" % pid, encoding="ascii") as f:
            return f.read().rpartition(")")[2].split()[0] != "Z"
    except FileNotFoundError:
        return False


class HungSystemctlTest(SingleAgentCase):
    def wait_until(self, predicate, what, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while not predicate():
            self.assertLess(time.monotonic(), deadline, what)
            time.sleep(0.1)

    def verbs_called(self):
        return [call[0] for call in self.fake_bin.systemctl_calls()]

    def test_key_changes_and_health_answer_while_systemctl_hangs(self):
        agent = self.start()
        for verb in ("reload", "restart", "is-active"):
            self.fake_bin.set_systemctl(verb, hang=True)

        first = Call(agent, "POST", "/api/users", json.dumps({"uuid": "k1"}).encode())
        first.start()
        self.wait_until(lambda: "reload" in self.verbs_called(), "the first reload")
        # Behind the first run's lock while it waits on systemctl.
        second = Call(agent, "POST", "/api/users", json.dumps({"uuid": "k2"}).encode())
        health = Call(agent, "GET", "/api/health")
        second.start()
        health.start()
        for call in (first, second, health):
            call.join(WAIT)
            self.assertIsNotNone(call.answer, call.path)
        # Figures for the record, not bounds: a loaded machine takes longer.
        print("answered after: first change %.1f s, second %.1f s, health %.1f s"
              % (first.seconds, second.seconds, health.seconds), file=sys.stderr)

        self.assertEqual(first.answer, (500, {"error": RESTART_TIMED_OUT}))
        self.assertEqual(second.answer, (500, {"error": RESTART_TIMED_OUT}))
        status, body = health.answer
        self.assertEqual((status, body["status"], body["sing_box"]), (200, "healthy", ""))
        # Each change stored its key and ran its own apply.
        self.assertEqual(sorted(r[0] for r in db_query("SELECT uuid FROM users")), ["k1", "k2"])
        self.assertEqual([v for v in self.verbs_called() if v != "is-active"],
                         ["reload", "restart", "reload", "restart"])
        lines = agent.log_lines()
        for verb, limit in (("reload", "10s"), ("restart", "15s"), ("is-active", "5s")):
            self.assertIn("Command timed out after %s and was killed: systemctl %s sing-box"
                          % (limit, verb), lines)

        # Nothing the hung calls started is left: each program and its child were killed.
        pids = self.fake_bin.hung_systemctl_pids()
        self.assertEqual(len(pids), 10)  # five calls, two processes each
        self.wait_until(lambda: not any(running(p) for p in pids), "hung processes gone")

        # Once systemctl answers again, the next change applies.
        for verb in ("reload", "restart"):
            self.fake_bin.set_systemctl(verb)
        self.fake_bin.set_singbox_active(True)
        status, _, metrics = agent.request("GET", "/metrics")
        self.assertEqual(status, 200)
        self.assertIn(b'tarvo_agent_failed_steps_total{step="command_timeout"} 5', metrics)
        status, _, body = agent.request("POST", "/api/users", json.dumps({"uuid": "k3"}).encode(),
                                        timeout=WAIT)
        self.assertEqual(status, 200, body)
        self.assertEqual(agent.get_json("/api/health")[1]["sing_box"], "active")


if __name__ == "__main__":
    unittest.main()
