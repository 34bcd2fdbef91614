"""System metrics end to end: the first sample ten seconds after start, and the two endpoints."""

import datetime
import json
import time
import unittest

from harness import SingleAgentCase

JSON_TYPE = "application/json; charset=utf-8"


class MetricsTest(SingleAgentCase):
    def test_first_sample_about_ten_seconds_after_start(self):
        started = time.monotonic()
        self.start()
        status, headers, body = self.agent.request("GET", "/api/metrics/current")
        self.assertEqual((status, body), (500, b'{"error":"sql: no rows in result set"}'))
        self.assertEqual(headers["content-type"], JSON_TYPE)
        self.assertEqual(self.agent.request("GET", "/api/metrics/history")[2], b'{"metrics":null}')

        while True:
            status, _, body = self.agent.request("GET", "/api/metrics/current")
            if status == 200:
                break
            self.assertLess(time.monotonic() - started, 20, body)
            time.sleep(0.2)
        elapsed = time.monotonic() - started
        self.assertGreaterEqual(elapsed, 9.5)
        current = json.loads(body)
        self.assertEqual(list(current), ["active_connections", "active_users", "cpu_usage",
                                         "memory_usage", "rx_bandwidth", "timestamp",
                                         "tx_bandwidth"])
        self.assertEqual((current["active_connections"], current["active_users"]), (0, 0))
        self.assertTrue(0 <= current["cpu_usage"] <= 100)
        self.assertTrue(0 < current["memory_usage"] < 100)
        stamp = datetime.datetime.strptime(current["timestamp"], "%Y-%m-%dT%H:%M:%SZ")
        now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
        self.assertLess(abs((now - stamp).total_seconds()), 15)

        history = json.loads(self.agent.request("GET", "/api/metrics/history?period=1h")[2])
        self.assertEqual(len(history["metrics"]), 1)
        self.assertEqual(list(history["metrics"][0]), ["timestamp", "cpu_usage", "memory_usage",
                                                       "rx_bandwidth", "tx_bandwidth",
                                                       "active_connections", "active_users"])
        self.assertEqual(history["metrics"][0]["timestamp"], current["timestamp"])
        # The roll-up tables have nothing yet: null, not [].
        self.assertEqual(self.agent.request("GET", "/api/metrics/history?period=7d")[2],
                         b'{"metrics":null}')

        lines = self.agent.log_lines()
        self.assertLess(lines.index("Starting stats collector..."),
                        lines.index("Starting system metrics collector..."))


if __name__ == "__main__":
    unittest.main(verbosity=2)
