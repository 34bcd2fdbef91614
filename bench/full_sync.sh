#!/usr/bin/env bash
# A full sync pulling N keys from the panel (default 100,000), end to end against the real
# binary in a private mount + network namespace: a fake panel (its own process) answers the
# registration and the key list (about 220 bytes of JSON a key, built before timing starts);
# sing-box's check and systemctl are fakes that succeed at once. The agent's start-up sync pulls
# an empty list; then each run asks for a full sync (POST /api/sync) and waits for its last log
# line. Run 1 stores every key afresh; the later runs pull the same list again.
# For each run: wall time split by the agent's log lines (the pull and decoding up to "Fetched N
# users"; the store transaction and the regeneration up to "Full sync completed"), the agent's
# CPU time (all threads' schedstat), its peak RSS (VmHWM, reset through clear_refs before the
# run) and the peak of its own memory (RssAnon, sampled every ms) in each of the two phases.
# Usage: bench/full_sync.sh [build/tarvo-agent]
# Optional environment: TARVO_BENCH_KEYS (key count), TARVO_BENCH_RUNS (default 3).
set -euo pipefail
# shellcheck source=lib/prologue.sh
source "$(dirname "$0")/lib/prologue.sh"
bench_enter_binary "$@"

keys=${TARVO_BENCH_KEYS:-100000}
runs=${TARVO_BENCH_RUNS:-3}
panel_port=18090
panel_url=http://127.0.0.1:$panel_port

start_panel() {
  echo 0 >/tmp/bench/panel_keys
  python3 "$here/fake_panel.py" "$panel_port" "$keys" &
  panel=$!
  for _ in $(seq 600); do
    [ -f /tmp/bench/panel_answer_bytes ] && break
    sleep 0.1
  done
}
before_agent=start_panel

# shellcheck source=agent_sandbox.sh
source "$here/agent_sandbox.sh"
trap 'kill $agent $panel 2>/dev/null || true' EXIT

cat >$work/client.py <<'PY'
import re, socket, statistics, sys, time
from agent_proc import Agent, Samples

pid, port, keys, runs = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
log_path = "/tmp/bench/agent.log"
agent = Agent(pid)


def log_lines():
    with open(log_path) as f:
        return [line.rstrip("\n").split(" ", 1) for line in f]


def completed():
    return sum(1 for _, text in log_lines() if text.endswith("DEBUG: Full sync completed"))


def wait_for(predicate, what, timeout=600):
    deadline = time.time() + timeout
    while not predicate():
        if time.time() > deadline:
            sys.exit(f"timed out waiting for {what}; the agent's log:\n" + open(log_path).read())
        time.sleep(0.01)


def post(path):
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(f"POST {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                  f"Content-Length: 0\r\n\r\n".encode())
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
    if not answer.startswith(b"HTTP/1.1 200"):
        sys.exit(f"{path}: {answer[:200]!r}")


wait_for(lambda: completed() >= 1, "the start-up sync")
answer_mb = int(open("/tmp/bench/panel_answer_bytes").read()) / 1e6
print(f"agent pid {pid}; panel's list {keys} keys, {answer_mb:.1f} MB; idle: {agent.memory()}")
with open("/tmp/bench/panel_keys", "w") as f:
    f.write(str(keys))

results = []
for run in range(1, runs + 1):
    done_before = completed()
    lines_before = len(log_lines())
    agent.reset_peak()
    sampler = Samples(agent).__enter__()
    n0, t0 = agent.cpu_ns(), time.time()
    post("/api/sync")
    wait_for(lambda: completed() > done_before, "the full sync")
    n1 = agent.cpu_ns()
    sampler.__exit__()
    hwm = agent.status_kb("VmHWM") / 1024
    stamps = {}
    for stamp, text in log_lines()[lines_before:]:
        for key, pattern in (("start", "Performing full sync"), ("fetched", r"Fetched \d+ users"),
                             ("end", "Full sync completed"), ("failed", "DEBUG: Failed to")):
            if re.search(pattern, text) and key not in stamps:
                stamps[key] = (float(stamp), text)
    if "failed" in stamps or "fetched" not in stamps:
        sys.exit("the sync failed: " + str(stamps))
    start, fetched, end = stamps["start"][0], stamps["fetched"][0], stamps["end"][0]
    row = dict(total=end - start, fetch=fetched - start, store=end - fetched, cpu=(n1 - n0) / 1e9,
               hwm=hwm, anon_fetch=sampler.peak(start, fetched), anon_store=sampler.peak(fetched, end))
    results.append(row)
    print(f"run {run} ({'every key new' if run == 1 else 'the same list again'}): "
          f"{stamps['fetched'][1].split('DEBUG: ')[-1]}")
    print(f"  wall {row['total']:.2f} s (pull and decode {row['fetch']:.2f} s, store and "
          f"regenerate {row['store']:.2f} s); agent CPU {row['cpu']:.2f} s")
    print(f"  peak RSS (VmHWM) {hwm:.1f} MB; own RssAnon peak {row['anon_fetch']:.1f} MB while "
          f"pulling, {row['anon_store']:.1f} MB while storing and regenerating; after: "
          f"{agent.memory()}")
time.sleep(3)
print(f"\n3 s after the last run: {agent.memory()}")
print(f"summary ({keys} keys): VmHWM max {max(r['hwm'] for r in results):.1f} MB; own memory "
      f"peak pulling {max(r['anon_fetch'] for r in results):.1f} MB, storing and regenerating "
      f"{max(r['anon_store'] for r in results):.1f} MB; wall median "
      f"{statistics.median(r['total'] for r in results):.2f} s; CPU median "
      f"{statistics.median(r['cpu'] for r in results):.2f} s")
PY

python3 $work/client.py "$agent" "$port" "$keys" "$runs"
