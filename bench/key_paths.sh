#!/usr/bin/env bash
# The key paths at N active keys (default 100,000), black-box through the API as an operator sees
# them, in a private mount + network namespace, against the real binary:
#   1. POST /api/config/reload with the document unchanged,
#   2. POST /api/users with one new key (a changed regeneration; sing-box's check and systemctl
#      are fakes that succeed at once),
#   3. GET /api/users (every active key), again and again,
#   4. GET /api/users right after a key was added (untimed), so listed afresh each time.
# Each request goes on a fresh connection (as curl would send it). For each path: wall time
# percentiles (client: send to full answer) and the agent's CPU time per request, read around each
# request from /proc/PID/stat (utime+stime, 10 ms ticks) and from the threads' schedstat (ns).
# Peak RSS (VmHWM, reset before each path through clear_refs), the peak of the agent's own memory
# (RssAnon, sampled every ms) and RssAnon/RssFile/RssShmem before, after
# each path and a few seconds after the last one.
# Usage: bench/key_paths.sh [build/tarvo-agent]
# Optional environment: TARVO_BENCH_KEYS (key count), TARVO_BENCH_RUNS (requests per path,
# default 15), TARVO_BENCH_PROFILE (a directory outside /tmp: each path is recorded with
# "perf record -g -p PID" into DIR/N.data), TARVO_BENCH_RUNNER (a command prefix for the agent, e.g. "perf record -g -o
# /work/perf.data"; write outside /tmp, which is private to the namespace).
set -euo pipefail
# shellcheck source=lib/prologue.sh
source "$(dirname "$0")/lib/prologue.sh"
bench_enter_binary "$@"

keys=${TARVO_BENCH_KEYS:-100000}
runs=${TARVO_BENCH_RUNS:-15}

# shellcheck source=agent_sandbox.sh
source "$here/agent_sandbox.sh"

cat >$work/client.py <<'PY'
import json, os, signal, socket, statistics, subprocess, sys, time, uuid
from agent_proc import TICKS, Agent, Samples
from api_client import dechunk
from datetime import datetime, timedelta, timezone

pid, port, keys, runs = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
agent = Agent(pid)


def memory():
    return agent.memory(": the database's pages, mapped from this tmpfs")


# The answer is received into one buffer allocated (and touched) once: gathering 22 MB in pieces
# and joining them cost this client up to a quarter of a second now and then, which the wall time
# then blamed on the agent.
received = bytearray(64 << 20)


def request(method, path, body=b""):
    """One request on a fresh connection: (status, body, wall time from sending to the answer's
    last byte). Reads Content-Length or chunked."""
    with socket.create_connection(("127.0.0.1", port), timeout=600) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
        head += f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
        start = time.perf_counter()
        s.sendall(head.encode() + b"\r\n" + body)
        view, size = memoryview(received), 0
        while True:
            if size == len(received):
                sys.exit("answer larger than the receive buffer")
            n = s.recv_into(view[size:])
            if not n:
                break
            size += n
        wall = time.perf_counter() - start
    raw = bytes(view[:size])
    raw_head, rest = raw.split(b"\r\n\r\n", 1)
    lines = raw_head.decode("latin-1").split("\r\n")
    headers = {k.strip().lower(): v.strip() for k, v in (l.split(":", 1) for l in lines[1:])}
    if headers.get("transfer-encoding") == "chunked":
        rest = dechunk(rest)
    return int(lines[0].split()[1]), rest, wall


def pct(values, p):
    ordered = sorted(values)
    return ordered[max(0, -(-p * len(ordered) // 100) - 1)]  # nearest rank


def measure(name, target, make_request, check, before=None):
    agent.reset_peak()
    profile = os.environ.get("TARVO_BENCH_PROFILE")
    recorder = None
    if profile:
        recorder = subprocess.Popen(["perf", "record", "-q", "-F", "1999", "-g", "-p", str(pid),
                                     "-o", f"{profile}/{name.split('.')[0]}.data"])
        time.sleep(1)
    walls, ticks, ns = [], [], []
    sampler = Samples(agent).__enter__()
    for i in range(runs + 1):
        method, path, body = make_request(i)
        if before:
            before(i)  # untimed
        t0, n0 = agent.cpu_ticks(), agent.cpu_ns()
        status, answer, wall = request(method, path, body)
        # The agent's work ends with the answer's last byte; its threads' time is read after.
        t1, n1 = agent.cpu_ticks(), agent.cpu_ns()
        check(status, answer)
        if i == 0:
            continue  # warm-up
        walls.append(wall)
        ticks.append((t1 - t0) * 1000 / TICKS)
        ns.append((n1 - n0) / 1e6)
    sampler.__exit__()
    if recorder:
        recorder.send_signal(signal.SIGINT)
        recorder.wait()
    peak = agent.status_kb("VmHWM") / 1024
    print(f"{name} ({runs} runs after a warm-up; target {target})")
    print(f"  wall ms: median {1000 * statistics.median(walls):.1f}, p90 "
          f"{1000 * pct(walls, 90):.1f}, p99 {1000 * pct(walls, 99):.1f}, max "
          f"{1000 * max(walls):.1f}")
    print(f"  agent CPU ms per request: median {statistics.median(ns):.1f} (schedstat), "
          f"{statistics.median(ticks):.0f} (stat utime+stime ticks); min {min(ns):.1f}, max "
          f"{max(ns):.1f}")
    print(f"  peak during the path: RSS (VmHWM) {peak:.1f} MB, own RssAnon "
          f"{sampler.peak():.1f} MB (sampled each ms); after: {memory()}")
    return statistics.median(walls), pct(walls, 99), statistics.median(ns), peak, sampler.peak()


def expect(status_wanted, check_body=None):
    def check(status, answer):
        if status != status_wanted or (check_body and not check_body(answer)):
            sys.exit(f"unexpected answer {status}: {answer[:300]!r}")
    return check


print(f"agent pid {pid}; keys {keys}; idle before loading: {memory()}")
expires = (datetime.now(timezone.utc) + timedelta(days=365)).strftime("%Y-%m-%dT%H:%M:%SZ")
users = [{"uuid": str(uuid.uuid4()), "expires_at": expires, "router_id": f"router-{i % 5000}",
          "email": f"user{i}@bench.example.com"} for i in range(keys)]
status, answer, _ = request("PUT", "/api/users/batch",
                         json.dumps({"users": users}, separators=(",", ":")).encode())
if status != 200:
    sys.exit(f"batch: {status} {answer[:300]!r}")
del users
print(f"loaded {keys} keys; document "
      f"{os.path.getsize('/opt/tarvo-agent/sing-box/config.json') / 1e6:.1f} MB; {memory()}\n")

reload = measure("1. POST /api/config/reload, document unchanged", "<= 60 ms",
                 lambda i: ("POST", "/api/config/reload", b""), expect(200))
create = measure("2. POST /api/users, one new key", "<= 100 ms wall",
                 lambda i: ("POST", "/api/users", json.dumps({"uuid": str(uuid.uuid4())}).encode()),
                 expect(200))
size = [0]


def listed(answer):
    size[0] = len(answer)
    return json.loads(answer)["count"] == keys + runs + 1


listing = measure("3. GET /api/users", "p99 <= 50 ms wall",
                  lambda i: ("GET", "/api/users", b""), expect(200, listed))
print(f"  answer {size[0] / 1e6:.1f} MB")


def add_key(i):
    status, answer, _ = request("POST", "/api/users", json.dumps({"uuid": str(uuid.uuid4())}).encode())
    expect(200)(status, answer)


fresh = measure("4. GET /api/users right after a key is added (listed afresh)", "",
                lambda i: ("GET", "/api/users", b""),
                expect(200, lambda answer: json.loads(answer)["count"] > keys), before=add_key)
time.sleep(3)
print(f"\n3 s after the last request: {memory()}")
print(f"\nsummary: reload unchanged wall {1000 * reload[0]:.0f} ms, CPU {reload[2]:.0f} ms | "
      f"create key wall {1000 * create[0]:.0f} ms, CPU {create[2]:.0f} ms | "
      f"list wall median {1000 * listing[0]:.0f} ms, p99 {1000 * listing[1]:.0f} ms, CPU "
      f"{listing[2]:.0f} ms | fresh list wall {1000 * fresh[0]:.0f} ms, CPU {fresh[2]:.0f} ms | "
      f"peak RSS {max(reload[3], create[3], listing[3], fresh[3]):.1f} MB, own "
      f"{max(reload[4], create[4], listing[4], fresh[4]):.1f} MB")
PY

TARVO_BENCH_PROFILE=${TARVO_BENCH_PROFILE:-} python3 $work/client.py "$agent" "$port" "$keys" "$runs"
