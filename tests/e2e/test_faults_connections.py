"""10,000 idle connections and slowloris clients (a request head a byte a second) held open at
once: a listed client still gets /api/health and /check in under 100 ms."""

import threading
import time
import unittest

from faults import (UNLISTED, LatencyProbe, assert_latency, install_quick_fakes, quiet_probe,
                    raise_file_limit, report, rss_kb)
from harness import SingleAgentCase

IDLE = 10_000
SLOWLORIS = 50
PROBES = 40
PROBE_EVERY = 0.2


class Slowloris(threading.Thread):
    """Clients that each send one more header byte every second and never end their heads."""

    def __init__(self, agent, count, stop):
        super().__init__(daemon=True)
        self.sockets = [agent.connect(UNLISTED) for _ in range(count)]
        self.stop, self.bytes_sent = stop, 0

    def run(self):
        head = b"GET /api/health HTTP/1.1\r\nHost: node\r\n" + b"X-a: b\r\n" * 10000
        for byte in head:
            for s in self.sockets:
                try:
                    s.send(bytes([byte]))
                    self.bytes_sent += 1
                except OSError:
                    pass
            if self.stop.wait(1.0):
                return


class ManyConnectionsTest(SingleAgentCase):
    def test_listed_client_served_beside_idle_and_slowloris_connections(self):
        limit = raise_file_limit(IDLE + SLOWLORIS + 1024)  # the agent inherits it
        self.assertGreaterEqual(limit, IDLE + SLOWLORIS + 256)
        install_quick_fakes(self)
        agent = self.start()
        before = rss_kb(agent.proc.pid)

        quiet = quiet_probe(agent)

        opened = time.monotonic()
        idle = [agent.connect(UNLISTED) for _ in range(IDLE)]
        open_seconds = time.monotonic() - opened
        stop = threading.Event()
        slowloris = Slowloris(agent, SLOWLORIS, stop)
        slowloris.start()
        try:
            probe = LatencyProbe(agent)
            for _ in range(PROBES):
                probe.probe()
                time.sleep(PROBE_EVERY)  # the probing pace
            held = rss_kb(agent.proc.pid)
            # The idle connections are still open on the agent's side: none was answered or
            # closed within the head limit.
            idle[0].setblocking(False)
            try:
                self.assertNotEqual(idle[0].recv(1), b"")
            except BlockingIOError:
                pass
        finally:
            stop.set()
            slowloris.join(5)
            for s in idle + slowloris.sockets:
                s.close()

        self.assertTrue(agent.running(), agent.stderr_text())
        self.assertGreater(slowloris.bytes_sent, SLOWLORIS * 5)
        figures = assert_latency(self, probe, quiet)
        quiet_figures = quiet.figures()
        report("connections", "%d idle + %d slowloris opened in %.1f s; RSS %.1f -> %.1f MB; "
               "/api/health median %.1f ms p95 %.1f ms max %.1f ms (quiet: median %.1f ms); "
               "/check median %.1f ms p95 %.1f ms"
               % (IDLE, SLOWLORIS, open_seconds, before / 1024, held / 1024,
                  figures["/api/health"][1], figures["/api/health"][2],
                  figures["/api/health"][3], quiet_figures["/api/health"][1],
                  figures["/check"][1], figures["/check"][2]))


if __name__ == "__main__":
    unittest.main()
