#!/usr/bin/env bash
# The poller's memory end to end against the real binary, in a private mount + network
# namespace: the panel hands the agent 100,000 keys with router names at start; sing-box's
# controller (bench/fake_controller.py, its own process, on 127.0.0.1:9090) streams log lines
# that place 10,000 connections and answers /connections with 50,000 connections (about 22 MB,
# nine in ten from placed addresses), then with every counter grown, then with an answer that
# never ends. The agent polls two minutes after its start and every two minutes after that, and
# runs the traffic roll-up after a poll that ends at a minute that is a multiple of 5: the agent
# is started at a minute 4 past such one, so that the first two polls run alone. This takes up to
# five minutes of waiting and seven of polls.
# For each poll: the connections, the poll's own duration (the agent's summary in GET /metrics),
# the agent's CPU time from the controller's request to the poll's end (all threads' schedstat),
# its peak RSS (VmHWM, reset through clear_refs after the previous poll) and the peak of its own
# memory (RssAnon, sampled every ms), and for the endless answer the agent's log line.
# Usage: bench/poll_memory.sh [build/tarvo-agent]
# Optional environment: TARVO_BENCH_CONNECTIONS (default 50000), TARVO_BENCH_KEYS (100000).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
binary=$(realpath "${1:-$here/../build/tarvo-agent}")

if [ -z "${TARVO_BENCH_INSIDE:-}" ]; then
  exec env TARVO_BENCH_INSIDE=1 unshare --mount --net --fork --propagation private \
    "$0" "$binary"
fi

connections=${TARVO_BENCH_CONNECTIONS:-50000}
keys=${TARVO_BENCH_KEYS:-100000}
runner=${TARVO_BENCH_RUNNER:-}
port=18080
panel_port=18090
panel_url=http://127.0.0.1:$panel_port

start_neighbours() {
  echo "$keys" >/tmp/bench/panel_keys
  python3 "$here/fake_panel.py" "$panel_port" "$keys" &
  panel=$!
  python3 "$here/fake_controller.py" "$connections" 10000 endless &
  controller=$!
  for _ in $(seq 600); do
    [ -f /tmp/bench/panel_answer_bytes ] && [ -f /tmp/bench/controller_ready ] && break
    sleep 0.1
  done
}
before_agent=start_neighbours

python3 - <<'PY'
import time
while not (time.localtime().tm_min % 5 == 4 and time.localtime().tm_sec < 15):
    time.sleep(0.5)
PY

# shellcheck source=agent_sandbox.sh
source "$here/agent_sandbox.sh"
trap 'kill $agent $panel $controller 2>/dev/null || true' EXIT

cat >$work/client.py <<'PY'
import os, re, socket, sqlite3, sys, threading, time

pid, port = int(sys.argv[1]), int(sys.argv[2])
log_path = "/tmp/bench/agent.log"
db = sqlite3.connect("/opt/tarvo-agent/agent.db", timeout=60)


def status_kb(field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field + " not found")


def memory():
    return (f"RSS {status_kb('VmRSS') / 1024:.1f} MB (own RssAnon "
            f"{status_kb('RssAnon') / 1024:.1f} MB, RssFile {status_kb('RssFile') / 1024:.1f} MB, "
            f"RssShmem {status_kb('RssShmem') / 1024:.1f} MB)")


def cpu_ns():
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            pass
    return total


class Samples:
    """RssAnon every millisecond, and the agent's CPU time every 10 ms, with their times."""

    def __enter__(self):
        self.anon, self.cpu, self.done = [], [], threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()
        return self

    def run(self):
        n = 0
        while not self.done.is_set():
            now = time.time()
            self.anon.append((now, status_kb("RssAnon")))
            if n % 10 == 0:
                self.cpu.append((now, cpu_ns()))
            n += 1
            time.sleep(0.001)

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()

    def cpu_between(self, start, end):
        before = [ns for t, ns in self.cpu if t <= start]
        after = [ns for t, ns in self.cpu if t >= end]
        if not before or not after:
            return float("nan")
        return (after[0] - before[-1]) / 1e9


def metrics():
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
    values = {}
    for line in answer.decode().split("\r\n\r\n", 1)[1].splitlines():
        m = re.match(r"^(tarvo_agent_poll_\w+)(?:\{[^}]*\})? (\S+)$", line)
        if m:
            values[m.group(1)] = float(m.group(2))
    return values


def log_text():
    with open(log_path) as f:
        return f.read()


deadline = time.time() + 120
while "DEBUG: Full sync completed" not in log_text():
    if time.time() > deadline:
        sys.exit("no start-up sync; the agent's log:\n" + log_text())
    time.sleep(0.1)
print(f"agent pid {pid}; keys stored; before the first poll: {memory()}")

for poll, what in ((1, "every connection new"), (2, "every counter grown"),
                   (3, "an answer that never ends")):
    before = metrics()
    count = before.get("tarvo_agent_poll_duration_seconds_count", 0)
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")  # VmHWM back to the current RSS
    samples = Samples().__enter__()
    deadline = time.time() + 300
    while True:
        time.sleep(0.1)
        after = metrics()
        if after.get("tarvo_agent_poll_duration_seconds_count", 0) > count:
            break
        if time.time() > deadline:
            sys.exit("no poll; the agent's log:\n" + log_text())
    end, end_cpu = time.time(), cpu_ns()
    samples.__exit__()
    samples.cpu.append((end, end_cpu))
    hwm = status_kb("VmHWM") / 1024
    with open("/tmp/bench/controller_requests") as f:
        requested = float(f.read().splitlines()[poll - 1].split()[0])
    took = after["tarvo_agent_poll_duration_seconds_sum"] - before.get(
        "tarvo_agent_poll_duration_seconds_sum", 0)
    failed = after.get("tarvo_agent_poll_failures_total", 0) - before.get(
        "tarvo_agent_poll_failures_total", 0)
    seen = after.get("tarvo_agent_poll_connections", 0)
    anon = max(kb for t, kb in samples.anon if t >= requested - 1) / 1024
    rows = db.execute("SELECT COUNT(*) FROM traffic").fetchone()[0]
    print(f"poll {poll} ({what}): {'failed' if failed else f'{seen:.0f} connections'}; "
          f"traffic rows now {rows}; poll {took:.2f} s; agent CPU "
          f"{samples.cpu_between(requested, end):.2f} s from the request to the poll's end")
    print(f"  peak RSS (VmHWM) {hwm:.1f} MB; own RssAnon peak {anon:.1f} MB; after: {memory()}")
warnings = [line.split(" ", 3)[3] for line in log_text().splitlines() if "Warning: /connections" in line]
print("the agent's line for the endless answer: " + (warnings[0] if warnings else "none"))
PY

python3 $work/client.py "$agent" "$port"
