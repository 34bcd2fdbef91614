"""Connections that never finish a request are closed at the agent's time limits (the shipped
ones: 30 s for a request head, 60 s for an idle kept-alive connection, 30 s for a stalled body),
while listed clients are served and a large body that keeps arriving is read whole."""

import json
import resource
import selectors
import socket
import threading
import time
import unittest
import uuid

from harness import SingleAgentCase, parse_response
from test_prometheus import timed_out_counts

LISTED = "127.0.0.1"
UNLISTED = "127.0.0.2"
HEAD_LIMIT = 30.0
IDLE_LIMIT = 60.0
BODY_STALL_LIMIT = 30.0
# Clock noise between this process and the agent. A limit's start is read here before the agent
# can start it, and a close after it happened, so a close never looks earlier than it was.
EARLY = 0.5
# Only stops a hung test (a connection never closed, an answer that never comes): every close
# and answer is waited for, however late a loaded machine makes it.
CAP = IDLE_LIMIT + 120
SILENT_CONNECTIONS = 2000
BATCH_KEYS = 200_000
BATCH_PIECES = 40  # one a second: the upload takes longer than any limit, no gap comes near one
HEALTH_EVERY = 5.0  # the pace of the listed client's checks


def raise_file_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))


def read_answer(s, timeout):
    """One whole answer with Content-Length, or whatever came before the peer closed."""
    s.settimeout(timeout)
    data = b""
    while b"\r\n\r\n" not in data or len(data.partition(b"\r\n\r\n")[2]) < int(
        parse_response(data)[1].get("content-length", "0")
    ):
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


def closed_by_peer(s):
    """Reads what is there; (closed, bytes read)."""
    try:
        data = s.recv(65536)
    except ConnectionResetError:
        return True, b""
    except BlockingIOError:
        return False, b""
    return not data, data


class Dribbler(threading.Thread):
    """Sends a request head one byte every two seconds until the agent closes the connection."""

    def __init__(self, agent):
        super().__init__(daemon=True)
        self.opened = time.monotonic()
        self.socket = agent.connect(UNLISTED)
        self.closed_after = None
        self.received = b""
        self.head = b"GET /api/health HTTP/1.1\r\nHost: node\r\nX-Slow: " + b"a" * 1000

    def run(self):
        self.socket.setblocking(False)
        selector = selectors.DefaultSelector()
        selector.register(self.socket, selectors.EVENT_READ)
        for byte in self.head:
            try:
                self.socket.send(bytes([byte]))
            except (BrokenPipeError, ConnectionResetError):
                pass  # closed: the read below tells when
            if selector.select(timeout=2.0):
                closed, data = closed_by_peer(self.socket)
                self.received += data
                if closed:
                    self.closed_after = time.monotonic() - self.opened
                    return


class SlowBatch(threading.Thread):
    """PUT /api/users/batch with 200k keys, its body sent in pieces a second apart."""

    def __init__(self, agent):
        super().__init__(daemon=True)
        users = [{"uuid": str(uuid.uuid4()), "router_id": "r%d" % (i % 1000)}
                 for i in range(BATCH_KEYS)]
        self.body = json.dumps({"users": users}, separators=(",", ":")).encode()
        self.socket = agent.connect(LISTED)
        self.upload_seconds = None
        self.answer = b""
        self.error = None

    def run(self):
        try:
            s = self.socket
            s.sendall(b"PUT /api/users/batch HTTP/1.1\r\nHost: node\r\nContent-Length: %d\r\n\r\n"
                      % len(self.body))
            size = -(-len(self.body) // BATCH_PIECES)
            start = time.monotonic()
            for i in range(BATCH_PIECES):
                if i:
                    time.sleep(1.0)  # the pace of a slow link, not a wait for the agent
                s.sendall(self.body[i * size:(i + 1) * size])
            self.upload_seconds = time.monotonic() - start
            self.answer = read_answer(s, CAP)
        except OSError as e:
            self.error = e
        finally:
            self.socket.close()


class ConnectionLimitsTest(SingleAgentCase):
    def test_unfinished_connections_are_closed_while_others_are_served(self):
        raise_file_limit(SILENT_CONNECTIONS + 256)
        agent = self.start()
        # The start-up sync's lines come first, so that only this test's own lines are counted.
        agent.wait_for_log("DEBUG: Entering sync worker loop...", timeout=15)
        log_before = len(agent.log_lines())

        selector = selectors.DefaultSelector()
        opened = {}  # socket -> (what it is, monotonic time before its limit can start, the limit)
        for _ in range(SILENT_CONNECTIONS):
            before = time.monotonic()
            s = agent.connect(UNLISTED)
            s.setblocking(False)
            opened[s] = ("silent", before, HEAD_LIMIT)
            selector.register(s, selectors.EVENT_READ)
        silent = [s for s, (name, _, _) in opened.items() if name == "silent"]
        idle = agent.connect(LISTED)
        before = time.monotonic()
        idle.sendall(b"GET /api/health HTTP/1.1\r\nHost: node\r\n\r\n")
        status, _, _ = parse_response(read_answer(idle, CAP))
        self.assertEqual(status, 200)
        idle.setblocking(False)
        opened[idle] = ("idle kept-alive", before, IDLE_LIMIT)
        selector.register(idle, selectors.EVENT_READ)

        dribbler = Dribbler(agent)
        batch = SlowBatch(agent)
        dribbler.start()
        batch.start()

        closed = {}  # socket -> seconds from before its limit's start to the close
        received = {}

        def take_closes(timeout):
            for key, _ in selector.select(timeout=timeout):
                s = key.fileobj
                is_closed, data = closed_by_peer(s)
                if data:
                    received[s] = received.get(s, b"") + data
                if is_closed:
                    closed[s] = time.monotonic() - opened[s][1]
                    selector.unregister(s)

        health = []  # (status, body, silent connections still open once it was answered)
        next_health = time.monotonic()
        deadline = time.monotonic() + CAP
        while (len(closed) < len(opened) or dribbler.is_alive()) and time.monotonic() < deadline:
            if time.monotonic() >= next_health:
                status, _, body = agent.request("GET", "/api/health", source_ip=LISTED,
                                                timeout=CAP)
                # A close that came before the answer is in the socket by now.
                take_closes(0)
                health.append((status, body, sum(s not in closed for s in silent)))
                next_health += HEALTH_EVERY
            take_closes(0.2)
        batch.join(CAP)
        for s in opened:
            s.close()

        still_open = [name for s, (name, _, _) in opened.items() if s not in closed]
        self.assertEqual(still_open, [], "not closed within %ss" % CAP)
        for s, (name, _, limit) in opened.items():
            self.assertGreaterEqual(closed[s], limit - EARLY, name)
        self.assertEqual(received, {}, "a connection was answered before it was closed")

        # A head that keeps arriving a byte at a time is closed by the limit of the whole head.
        self.assertIsNotNone(dribbler.closed_after,
                             "the byte-a-time head was not closed within %ss" % CAP)
        self.assertGreaterEqual(dribbler.closed_after, HEAD_LIMIT - EARLY)
        self.assertEqual(dribbler.received, b"")

        # The listed client was served while the silent connections held their sockets, and
        # after they were closed.
        for status, body, _ in health:
            self.assertEqual(status, 200, body)
        self.assertIn(SILENT_CONNECTIONS, [left for _, _, left in health],
                      "no answer while the silent connections were open")
        self.assertIn(0, [left for _, _, left in health],
                      "no answer once the silent connections were closed")

        self.assertIsNone(batch.error)
        self.assertGreater(batch.upload_seconds, BODY_STALL_LIMIT)
        status, _, body = parse_response(batch.answer)
        self.assertEqual((status, body), (200, b'{"message":"Updated 200000 users"}'))

        # Thousands of closes, and the log shows nothing of them.
        new_lines = agent.log_lines()[log_before:]
        self.assertLess(len(new_lines), 10, new_lines)

        # Each was closed by the limit it was under: the silent ones and the dribbled head by
        # the head's, the kept-alive one by the idle one; the slow body by none.
        status, _, body = agent.request("GET", "/metrics")
        self.assertEqual(status, 200)
        self.assertEqual(timed_out_counts(body.decode("utf-8")),
                         {"head": SILENT_CONNECTIONS + 1, "idle": 1, "body": 0, "answer": 0})


if __name__ == "__main__":
    unittest.main()
