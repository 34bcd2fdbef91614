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

LISTED = "127.0.0.1"
UNLISTED = "127.0.0.2"
HEAD_LIMIT = 30.0
IDLE_LIMIT = 60.0
BODY_STALL_LIMIT = 30.0
EARLY = 0.5  # clock noise between the client's and the agent's start of a limit
LATE = 5.0  # how late a close may come on a loaded machine
SILENT_CONNECTIONS = 2000
BATCH_KEYS = 200_000
BATCH_PIECES = 40  # one a second: the upload takes longer than any limit, no gap comes near one
HEALTH_EVERY = 5.0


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
        self.socket = agent.connect(UNLISTED)
        self.opened = time.monotonic()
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
            self.answer = read_answer(s, 60)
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
        opened = {}  # socket -> (what it is, monotonic time its limit starts, the limit)
        for _ in range(SILENT_CONNECTIONS):
            s = agent.connect(UNLISTED)
            s.setblocking(False)
            opened[s] = ("silent", time.monotonic(), HEAD_LIMIT)
            selector.register(s, selectors.EVENT_READ)
        idle = agent.connect(LISTED)
        idle.sendall(b"GET /api/health HTTP/1.1\r\nHost: node\r\n\r\n")
        status, _, _ = parse_response(read_answer(idle, 10))
        self.assertEqual(status, 200)
        idle.setblocking(False)
        opened[idle] = ("idle kept-alive", time.monotonic(), IDLE_LIMIT)
        selector.register(idle, selectors.EVENT_READ)

        dribbler = Dribbler(agent)
        batch = SlowBatch(agent)
        dribbler.start()
        batch.start()

        closed = {}  # socket -> seconds from its limit's start to the close
        received = {}
        health = []
        next_health = time.monotonic()
        deadline = time.monotonic() + IDLE_LIMIT + LATE + 5
        while len(closed) < len(opened) and time.monotonic() < deadline:
            if time.monotonic() >= next_health:
                started = time.monotonic()
                status, _, body = agent.request("GET", "/api/health", source_ip=LISTED)
                health.append((status, time.monotonic() - started, body))
                next_health += HEALTH_EVERY
            for key, _ in selector.select(timeout=0.2):
                s = key.fileobj
                is_closed, data = closed_by_peer(s)
                if data:
                    received[s] = received.get(s, b"") + data
                if is_closed:
                    closed[s] = time.monotonic() - opened[s][1]
                    selector.unregister(s)
        dribbler.join(LATE)
        batch.join(60)
        for s in opened:
            s.close()

        still_open = [name for s, (name, _, _) in opened.items() if s not in closed]
        self.assertEqual(still_open, [], "left open past their limits")
        for s, (name, _, limit) in opened.items():
            self.assertGreaterEqual(closed[s], limit - EARLY, name)
            self.assertLessEqual(closed[s], limit + LATE, name)
        self.assertEqual(received, {}, "a connection was answered before it was closed")

        self.assertIsNotNone(dribbler.closed_after, "the byte-a-time head was never closed")
        self.assertGreaterEqual(dribbler.closed_after, HEAD_LIMIT - EARLY)
        self.assertLessEqual(dribbler.closed_after, HEAD_LIMIT + LATE)
        self.assertEqual(dribbler.received, b"")

        self.assertGreaterEqual(len(health), 10)
        for status, seconds, body in health:
            self.assertEqual(status, 200, body)
            self.assertLess(seconds, 2.0)

        self.assertIsNone(batch.error)
        self.assertGreater(batch.upload_seconds, BODY_STALL_LIMIT)
        status, _, body = parse_response(batch.answer)
        self.assertEqual((status, body), (200, b'{"message":"Updated 200000 users"}'))

        # Thousands of closes, and the log shows nothing of them.
        new_lines = agent.log_lines()[log_before:]
        self.assertLess(len(new_lines), 10, new_lines)


if __name__ == "__main__":
    unittest.main()
