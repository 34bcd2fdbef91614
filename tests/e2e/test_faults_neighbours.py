"""The panel and sing-box's controller misbehave (hung, 1 byte a second, garbage, huge bodies,
refusing): the API keeps answering /check and /api/health quickly, the agent's memory stays
bounded, and its tasks recover once the neighbours are back."""

import threading
import time
import unittest
import uuid

from faults import (FaultyServer, LatencyProbe, assert_latency, install_quick_fakes,
                    quiet_probe, report, rss_kb)
from harness import CONTROLLER_ADDR, FakeController, FakePanel, SingleAgentCase, db_query

MODES = ("hung", "slow", "garbage", "huge", "refusing")
FAULT_SECONDS = 11.0  # past the panel calls' 10-second limit
PROBE_EVERY = 0.25
# The panel's key list is decoded as it arrives and never held; the MAX lists may be read whole
# (32 MiB each, the body buffer's growth copy beside the one that fills).
RSS_GROWTH_BOUND_MB = 128
# After a fault: the allocator may keep part of what a large answer used (glibc raises its mmap
# threshold after freeing a large block), once, not once per fault.
RSS_AFTER_BOUND_MB = 128


class Call(threading.Thread):
    """An API call made in the background (it may take the panel's whole time limit)."""

    def __init__(self, agent, method, path):
        super().__init__(daemon=True)
        self.agent, self.method, self.path = agent, method, path
        self.status, self.seconds = None, None

    def run(self):
        started = time.monotonic()
        try:
            self.status = self.agent.request(self.method, self.path, timeout=60)[0]
        except OSError as e:
            self.status = repr(e)
        self.seconds = time.monotonic() - started


class NeighbourFaultsTest(SingleAgentCase):
    def wait_until(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        while not predicate():
            self.assertLess(time.monotonic(), deadline, what)
            time.sleep(0.1)

    def test_api_answers_and_tasks_recover_through_neighbour_faults(self):
        install_quick_fakes(self)
        # MAX blocking on: every regeneration fetches both lists from the panel.
        agent = self.start(singbox={"max_blocked": True})
        panel_port = self.panel.address[1]
        self.wait_until(lambda: self.controller.log_subscribers() > 0, 20, "no log stream")
        baseline = rss_kb(agent.proc.pid)
        quiet = quiet_probe(agent)
        figures = []

        for mode in MODES:
            # Both neighbours go bad at once.
            self.controller.stop()
            self.panel.stop()
            faulty = []
            if mode != "refusing":
                faulty = [FaultyServer(CONTROLLER_ADDR, mode),
                          FaultyServer(("127.0.0.1", panel_port), mode)]
            calls = [Call(agent, "POST", "/api/sync"), Call(agent, "POST", "/api/sync/trigger"),
                     Call(agent, "POST", "/api/config/reload"), Call(agent, "POST", "/api/sync")]
            for call in calls:
                call.start()
            mode_probe = LatencyProbe(agent)
            peak = 0
            until = time.monotonic() + FAULT_SECONDS
            while time.monotonic() < until or any(c.is_alive() for c in calls):
                mode_probe.probe()
                peak = max(peak, rss_kb(agent.proc.pid))
                time.sleep(PROBE_EVERY)  # the probing pace
                self.assertLess(time.monotonic(), until + 40, "an API call did not end")
            self.assertTrue(agent.running(), agent.stderr_text())
            for call in calls:
                self.assertIsInstance(call.status, int, (mode, call.path, call.status))
            mode_figures = assert_latency(self, mode_probe, quiet)
            self.assertLess((peak - baseline) / 1024, RSS_GROWTH_BOUND_MB, (mode, peak, baseline))

            # The neighbours come back.
            for server in faulty:
                server.stop()
            self.controller = FakeController()
            self.addCleanup(self.controller.stop)
            self.panel = FakePanel(panel_port)
            self.addCleanup(self.panel.stop)
            self.panel.mirror_settings(self.config)
            keys = sorted(str(uuid.uuid4()) for _ in range(3))
            self.panel.route("GET", "/api/plek/<id>/users", 200, {"users": [
                {"uuid": k, "router_name": mode, "is_active": True} for k in keys]})
            self.wait_until(lambda: self.controller.log_subscribers() > 0, 20,
                            "log stream not back after %s" % mode)
            status, _, body = agent.request("POST", "/api/sync")
            self.assertEqual(status, 200, body)
            self.wait_until(
                lambda: sorted(k for (k,) in db_query(
                    "SELECT uuid FROM users WHERE is_active = 1")) == keys,
                20, "panel keys not stored after %s" % mode)
            after = rss_kb(agent.proc.pid)
            self.assertLess((after - baseline) / 1024, RSS_AFTER_BOUND_MB, (mode, after, baseline))
            figures.append("%s: /check median %.1f ms p95 %.1f ms, /api/health median %.1f ms "
                           "p95 %.1f ms; RSS peak +%.1f MB, after +%.1f MB; slowest API call "
                           "%.1f s" % (mode, mode_figures["/check"][1], mode_figures["/check"][2],
                                       mode_figures["/api/health"][1],
                                       mode_figures["/api/health"][2],
                                       (peak - baseline) / 1024, (after - baseline) / 1024,
                                       max(c.seconds for c in calls)))
        quiet_figures = quiet.figures()
        report("neighbours", "quiet: /check median %.1f ms p95 %.1f ms, /api/health median "
               "%.1f ms p95 %.1f ms; RSS %.1f MB" % (
                   quiet_figures["/check"][1], quiet_figures["/check"][2],
                   quiet_figures["/api/health"][1], quiet_figures["/api/health"][2],
                   baseline / 1024))
        for line in figures:
            report("neighbours", line)


if __name__ == "__main__":
    unittest.main()
