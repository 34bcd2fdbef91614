#!/usr/bin/env bash
# Load figures of the key endpoints with a large key set, in a private mount + network namespace:
#   1. PUT /api/users/batch with N keys (default 100,000), three runs alternating two key sets so
#      every run rewrites the sing-box document; client wall time of each (send to full answer)
#      and its split by the agent's log lines and the fake check/reload calls.
#   2. GET /api/users with those N active keys on one keep-alive connection: median, p99, size.
#   3. The agent's idle RSS before the batch and its peak RSS (VmHWM) after all of it.
# sing-box's check and systemctl are fakes that succeed at once, so only the agent's time counts.
# Usage: bench/users_api.sh [build/tarvo-agent]
# Optional environment: TARVO_BENCH_KEYS (key count), TARVO_BENCH_GETS (timed GETs, default 30),
# TARVO_BENCH_RUNNER (a command prefix for the agent, e.g. "valgrind --tool=callgrind
# --callgrind-out-file=/work/cg.out"; write outside /tmp, which is private to the namespace).
set -euo pipefail
# shellcheck source=lib/prologue.sh
source "$(dirname "$0")/lib/prologue.sh"
bench_enter_binary "$@"

keys=${TARVO_BENCH_KEYS:-100000}
gets=${TARVO_BENCH_GETS:-30}

# shellcheck source=agent_sandbox.sh
source "$here/agent_sandbox.sh"

cat >$work/client.py <<'PY'
import json, os, socket, statistics, sys, time, uuid
from agent_proc import Agent
from api_client import Chunks
from datetime import datetime, timedelta, timezone

pid, port, keys, gets = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
document = "/opt/tarvo-agent/sing-box/config.json"
agent_log, calls_log = "/tmp/bench/agent.log", "/tmp/bench/calls"
status_kb = Agent(pid).status_kb


def mb(kb):
    return f"{kb / 1024:.1f} MB"


def connect():
    s = socket.create_connection(("127.0.0.1", port), timeout=3600)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


# A chunked answer is received into one buffer kept from one answer to the next (grown when one
# does not fit), and its pieces are copied out of it once, as a Content-Length answer's are.
received = bytearray(64 << 20)


def exchange(s, method, path, body=b""):
    """One request on an open connection, once the whole answer is in (by Content-Length, or to
    the closing chunk): (status, body, wall time the request was sent, perf_counter time the
    answer's first bytes came)."""
    global received
    head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    if body:
        head += f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
    s.sendall(head.encode() + b"\r\n")
    if body:
        s.sendall(body)
    sent = time.time()
    buf, first = b"", None
    while b"\r\n\r\n" not in buf:
        chunk = s.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed before the answer's head")
        first = first or time.perf_counter()
        buf += chunk
    raw_head, rest = buf.split(b"\r\n\r\n", 1)
    lines = raw_head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {k.strip().lower(): v.strip() for k, v in (l.split(":", 1) for l in lines[1:])}
    if headers.get("transfer-encoding") == "chunked":
        size = len(rest)
        if size > len(received):
            received = bytearray(2 * size)
        received[:size] = rest
        chunks = Chunks()
        while not chunks.feed(received, size):
            if size == len(received):
                received.extend(bytes(len(received)))
            with memoryview(received) as view:
                n = s.recv_into(view[size:])
            if n == 0:
                raise RuntimeError("connection closed inside the answer")
            size += n
        if chunks.end != size:
            raise RuntimeError("bytes after the answer's closing chunk")
        return status, chunks.body(received), sent, first
    if "content-length" not in headers:
        raise RuntimeError(f"answer without Content-Length or chunks: {headers}")
    length = int(headers["content-length"])
    answer = bytearray(length)
    view = memoryview(answer)
    got = min(len(rest), length)
    view[:got] = rest[:got]
    while got < length:
        n = s.recv_into(view[got:])
        if n == 0:
            raise RuntimeError("connection closed inside the answer")
        got += n
    return status, bytes(answer), sent, first


def batch_body(count, expires):
    users = [{"uuid": str(uuid.uuid4()), "expires_at": expires,
              "router_id": f"router-{i % 5000}", "email": f"user{i}@bench.example.com"}
             for i in range(count)]
    return json.dumps({"users": users}, separators=(",", ":")).encode()


def stamps_after(path, since, wanted):
    """Wall time of the first line after `since` whose text contains `wanted`."""
    try:
        with open(path) as f:
            for line in f:
                at, _, text = line.partition(" ")
                if float(at) >= since and wanted in text:
                    return float(at)
    except FileNotFoundError:
        pass
    return None


def split(start, sent, end):
    """The batch request's phases from the agent's log lines and the fakes' call times."""
    marks = [("upload", sent),
             ("decode+store+query", stamps_after(agent_log, start, "EXIT MODE")),
             ("build+encode+write", stamps_after(calls_log, start, "check")),
             ("check", stamps_after(calls_log, start, "systemctl reload")),
             ("reload+answer", end)]
    parts, last = [], start
    for name, at in marks:
        if at is None:
            return "split unavailable"
        parts.append(f"{name} {1000 * (at - last):.0f}")
        last = at
    return " | ".join(parts) + " (ms)"


idle_rss = status_kb("VmRSS")
print(f"agent pid {pid}; idle RSS {mb(idle_rss)}; keys {keys}")

expires = (datetime.now(timezone.utc) + timedelta(days=365)).strftime("%Y-%m-%dT%H:%M:%SZ")
bodies = [batch_body(keys, expires), batch_body(keys, expires)]
print(f"batch bodies: {len(bodies[0]) / 1e6:.1f} MB each")

print(f"\n1. PUT /api/users/batch, {keys} keys (target <= 2 s)")
batch_times = []
for run in range(3):
    body = bodies[run % 2]
    with connect() as s:
        start_wall, start = time.time(), time.perf_counter()
        status, answer, sent_wall, _ = exchange(s, "PUT", "/api/users/batch", body)
        end = time.perf_counter()
    elapsed = end - start
    if status != 200 or json.loads(answer) != {"message": f"Updated {keys} users"}:
        sys.exit(f"batch run {run + 1}: {status} {answer[:300]!r}")
    batch_times.append(elapsed)
    print(f"  run {run + 1} (set {'AB'[run % 2]}): {elapsed:.3f} s; "
          f"document {os.path.getsize(document) / 1e6:.1f} MB; "
          f"{split(start_wall, sent_wall, start_wall + elapsed)}")
batch_median = statistics.median(batch_times)
batch_peak = status_kb("VmHWM")
print(f"  median {batch_median:.3f} s; agent peak RSS so far {mb(batch_peak)}, now "
      f"{mb(status_kb('VmRSS'))}")

print(f"\n2. GET /api/users, {keys} active keys, keep-alive, 2 warm-ups + {gets} timed")
latencies, firsts, size = [], [], 0
with connect() as s:
    for i in range(2 + gets):
        start = time.perf_counter()
        status, answer, _, first = exchange(s, "GET", "/api/users")
        elapsed = time.perf_counter() - start
        if status != 200:
            sys.exit(f"GET /api/users: {status} {answer[:300]!r}")
        if i < 2:
            count = json.loads(answer)["count"]
            if count != keys:
                sys.exit(f"GET /api/users: count {count}, expected {keys}")
            continue
        latencies.append(elapsed)
        firsts.append(first - start)
        size = len(answer)
latencies.sort()
get_median = statistics.median(latencies)
get_p99 = latencies[max(0, -(-99 * len(latencies) // 100) - 1)]  # nearest rank
print(f"  median {1000 * get_median:.1f} ms, p99 {1000 * get_p99:.1f} ms (target <= 50 ms), "
      f"min {1000 * latencies[0]:.1f} ms; answer {size / 1e6:.1f} MB; "
      f"first byte after {1000 * statistics.median(firsts):.1f} ms (median)")

peak, rss = status_kb("VmHWM"), status_kb("VmRSS")
print(f"\n3. RSS: idle {mb(idle_rss)}, peak (VmHWM) {mb(peak)} ({mb(batch_peak)} after the "
      f"batches), now {mb(rss)}")

print("\nsummary: "
      f"batch {keys} keys: {', '.join(f'{t:.2f}' for t in batch_times)} s, median "
      f"{batch_median:.2f} s (<= 2 s: {'yes' if batch_median <= 2 else 'NO'}) | "
      f"GET users: median {1000 * get_median:.0f} ms, p99 {1000 * get_p99:.0f} ms "
      f"(<= 50 ms: {'yes' if get_p99 <= 0.05 else 'NO'}), {size / 1e6:.1f} MB | "
      f"RSS idle {mb(idle_rss)}, peak {mb(peak)}")
PY

python3 $work/client.py "$agent" "$port" "$keys" "$gets"
