"""The benchmarks' own pieces of an API client. A chunked HTTP/1.1 body read as it arrives (the
agent sends its large answers, such as the key listing, in pieces): bench/users_api.sh reads one
from a kept-alive connection, which only the closing chunk ends; bench/key_paths.sh decodes one it
read up to the close. And keys created as the panel creates them (bench/daily_cleanup.sh,
bench/month_reset.sh)."""

import http.client
import json
import threading
import time


class Chunks:
    """Walks the chunks of a body held in a buffer, as far as its bytes have come."""

    def __init__(self, at=0):
        self.at = at  # where the next chunk's size line begins
        self.spans = []  # (start, end) of each piece's bytes in the buffer
        self.end = None  # the offset past the closing chunk, once it has come

    def feed(self, buffer, size):
        """Takes in what the first size bytes of buffer hold; True once the closing chunk is in."""
        while self.end is None:
            line_end = buffer.find(b"\r\n", self.at, size)
            if line_end < 0:
                return False
            length = int(bytes(buffer[self.at:line_end]).split(b";")[0], 16)
            if length == 0:
                # No trailers: the size line is followed by the empty line alone.
                if size < line_end + 4:
                    return False
                self.end = line_end + 4
                break
            if size < line_end + 2 + length + 2:
                return False
            self.spans.append((line_end + 2, line_end + 2 + length))
            self.at = line_end + 2 + length + 2
        return True

    def body(self, buffer):
        view = memoryview(buffer)
        return b"".join(view[start:end] for start, end in self.spans)


def dechunk(data):
    """The body of a whole chunked answer's bytes (after its head)."""
    chunks = Chunks()
    if not chunks.feed(data, len(data)):
        raise RuntimeError("chunked answer cut short")
    return chunks.body(data)


def create_key(port, router_id, email):
    """POST /api/users for one new key on a new connection, as the panel sends it: (seconds from
    the request to the whole answer, the failure or None)."""
    body = json.dumps({"router_id": router_id, "email": email})
    started = time.monotonic()
    failure = None
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        c.request("POST", "/api/users", body, {"Content-Type": "application/json"})
        r = c.getresponse()
        answer = r.read()
        c.close()
        if r.status != 200:
            failure = f"{r.status} {answer[:80]!r}"
    except Exception as e:  # noqa: BLE001 - every failure counts
        failure = repr(e)
    return time.monotonic() - started, failure


class KeyCreator(threading.Thread):
    """One client creating keys one after another until stopped: a new one every `every`
    seconds, or back to back with `pause` seconds between them. Keeps each wait with the wall
    time it ended (to place it in a phase), and each failure with when it came."""

    def __init__(self, port, prefix, every=None, pause=0.02):
        super().__init__()
        self.port, self.prefix, self.every, self.pause = port, prefix, every, pause
        self.waits, self.ends, self.failures, self.failed_at = [], [], [], []
        self.stop = threading.Event()

    def run(self):
        n, due = 0, time.monotonic()
        while not self.stop.is_set():
            n += 1
            wait, failure = create_key(self.port, f"{self.prefix}-{n}", f"{n}@bench.example")
            self.waits.append(wait)
            self.ends.append(time.time())
            if failure:
                self.failures.append(failure)
                self.failed_at.append(self.ends[-1])
            if self.every:
                due += self.every
                time.sleep(max(0.0, due - time.monotonic()))
            else:
                time.sleep(self.pause)
