"""GET /api/metrics/history?period=90d through the API with 90 days of hourly rows.

Run in the e2e sandbox: tests/e2e/sandbox bench/metrics_history_api.py build/tarvo-agent
Prints the median and 95th percentile wall time of 50 requests on loopback, and the agent's CPU
time per request (from /proc/PID/stat).
"""

import os
import statistics
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import SingleAgentCase, db_script  # noqa: E402


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


class HistoryBench(SingleAgentCase):
    def test_history_90_days(self):
        self.start()
        rows = ",".join(
            "(datetime('now', '-%d hours'), 12.5, 40, 61.2, 70, 35.25, 50, 12.75, 20, 1234.5, 2000, 88.3, 120)" % h
            for h in range(90 * 24))
        db_script("INSERT INTO system_metrics_hourly (timestamp, cpu_usage_avg, cpu_usage_max, "
                  "memory_usage_avg, memory_usage_max, rx_bandwidth_avg, rx_bandwidth_max, "
                  "tx_bandwidth_avg, tx_bandwidth_max, active_connections_avg, "
                  "active_connections_max, active_users_avg, active_users_max) VALUES " + rows)
        pid = self.agent.proc.pid
        times = []
        ticks_before = cpu_ticks(pid)
        for _ in range(50):
            started = time.perf_counter()
            status, _, body = self.agent.request("GET", "/api/metrics/history?period=90d")
            times.append((time.perf_counter() - started) * 1000)
            self.assertEqual(status, 200)
        ticks = cpu_ticks(pid) - ticks_before
        times.sort()
        print("\n90d history, %d rows, %d bytes: median %.2f ms, p95 %.2f ms wall; agent CPU %.2f ms "
              "per request" % (body.count(b'"timestamp"'), len(body), statistics.median(times),
                               times[int(len(times) * 0.95) - 1],
                               ticks * 1000 / os.sysconf("SC_CLK_TCK") / len(times)))


if __name__ == "__main__":
    unittest.main(verbosity=2)
