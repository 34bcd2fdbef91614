#!/usr/bin/env bash
# The daily traffic clean-up at 10M rows, end to end against the real binary in a private mount
# + network namespace: keys are created through POST /api/users while it runs, and the metrics
# sampler keeps writing. Reports failed key creations (must be 0), their wait (median, p99,
# longest) beside a peer run of the same client just before the clean-up, the samples stored,
# the clean-up's phases, the file's size and the agent's CPU time.
#
# The store is filled with SQLite directly before the agent starts (bench/daily_cleanup_fill.py).
# The clean-up is due 24 hours after the collector starts; the agent runs under libfaketime (an
# LD_PRELOAD library of the C library's clock functions, set up through its own FAKETIME
# variables, which the agent never reads), whose offset is read from a file: the bench moves the
# agent's clock one day on, without speeding it up, so pauses and busy waits keep their length.
# The clock is placed so that the stats roll-up (every 10 minutes on the local clock) stays away
# for about 8 minutes after the move.
# Usage: bench/daily_cleanup.sh [build/tarvo-agent]
# Optional environment: TARVO_BENCH_ROWS (10000000), TARVO_BENCH_OLD_PERCENT (30).
set -euo pipefail
# shellcheck source=lib/prologue.sh
source "$(dirname "$0")/lib/prologue.sh"
bench_enter_binary "$@"

rows=${TARVO_BENCH_ROWS:-10000000}
old_percent=${TARVO_BENCH_OLD_PERCENT:-30}
bench_faketime

# The agent's clock starts 5 s past a 5-minute mark: its polls then fall 2, 4, 6, 8 minutes past
# such a mark after the move (one day and one minute), and the roll-up's tenth minute comes last.
fill() {
  local now target offset
  now=$(date +%s)
  target=$(( (now + 40) / 300 * 300 + 300 + 5 ))
  python3 "$here/daily_cleanup_fill.py" /opt/tarvo-agent/agent.db "$rows" "$old_percent" "$target"
  now=$(date +%s)
  offset=$(( target - now ))
  echo "$offset" >/tmp/bench/offset
  echo "+${offset}s" >/tmp/bench/faketime
  # The month's traffic reset is done: the roll-up must not empty the table first.
  local month
  month=$(date -u -d "@$(( target + 86400 ))" +%Y-%m)
  printf '%s' "$month" >"/tmp/vormi_reset_$month"
  month=$(date -u -d "@$target" +%Y-%m)
  printf '%s' "$month" >"/tmp/vormi_reset_$month"
}
before_agent=fill

# shellcheck source=agent_sandbox.sh
source "$here/agent_sandbox.sh"

python3 - "$agent" "$port" "$(cat /tmp/bench/offset)" <<'PY'
import os, sqlite3, statistics, subprocess, sys, time
from agent_proc import Agent, log_lines
from api_client import KeyCreator

pid, port, offset = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
agent = Agent(pid)
DB = "/opt/tarvo-agent/agent.db"


def wait_for_log(text, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        for stamp, _, _, line in log_lines():
            if line.startswith(text):
                return float(stamp), line
        time.sleep(0.05)
    sys.exit(f"no '{text}' line within {timeout} s")


def query(sql):
    db = sqlite3.connect(f"file:{DB}?mode=ro", uri=True, timeout=60)
    try:
        return db.execute(sql).fetchone()[0]
    finally:
        db.close()


def file_mb(suffix=""):
    return os.path.getsize(DB + suffix) / 1e6 if os.path.exists(DB + suffix) else 0


def summary(c):
    w = sorted(c.waits)
    p99 = w[min(len(w) - 1, int(len(w) * 0.99))] if w else 0
    return (f"{len(w)} keys, {len(c.failures)} failed, wait median {statistics.median(w) * 1000:.1f} ms, "
            f"p99 {p99 * 1000:.1f} ms, longest {max(w) * 1000:.1f} ms"), statistics.median(w)


print("load before:", subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())
rows_before = query("SELECT COUNT(*) FROM traffic")
size_before = file_mb()
print(f"store: {rows_before} traffic rows, {size_before:.0f} MB")

# Peer run: the same client for 30 s before the clean-up.
peer = KeyCreator(port, "peer")
peer.start()
time.sleep(30)
peer.stop.set()
peer.join()

# One day and one minute on: the clean-up falls due at the collector's next tick.
last_sample = query("SELECT COALESCE(MAX(id), 0) FROM system_metrics")
with open("/tmp/bench/faketime", "w") as f:
    f.write("+%ds\n" % (offset + 86400 + 60))
started, _ = wait_for_log("Starting traffic cleanup", 60)
cpu_start = agent.cpu_seconds()
during = KeyCreator(port, "during")
during.start()
deleted_at, deleted_line = wait_for_log("Traffic cleanup completed", 1800)
events_at, _ = wait_for_log("Sync queue cleanup", 1800)
# The compaction has no line of its own: it is done when the free-list is.
while query("PRAGMA freelist_count") > 0:
    time.sleep(0.2)
    if any(line.startswith("VACUUM error") for _, _, _, line in log_lines()):
        break
done = time.time()
during.stop.set()
during.join()
cpu_used = agent.cpu_seconds() - cpu_start
load = subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()
samples = query(f"SELECT COUNT(*) FROM system_metrics WHERE id > {last_sample}")
time.sleep(1)

text, peer_median = summary(peer)
print("peer run (no clean-up, 30 s):", text)
text, during_median = summary(during)
print("during the clean-up:        ", text)
print(f"median ratio during/peer: {during_median / peer_median:.2f}")
for name, begin, end in (("delete", started, deleted_at), ("compaction", events_at, done)):
    w = sorted(x for x, t in zip(during.waits, during.ends) if begin <= t < end)
    if w:
        print(f"  {name} phase: {len(w)} keys, median {statistics.median(w) * 1000:.1f} ms, "
              f"p99 {w[min(len(w) - 1, int(len(w) * 0.99))] * 1000:.1f} ms, longest {w[-1] * 1000:.1f} ms")
for failure in during.failures[:5]:
    print("  failure:", failure)
print(f"clean-up: {deleted_line!r}; delete {deleted_at - started:.1f} s, sync queue "
      f"{events_at - deleted_at:.1f} s, compaction {done - events_at:.1f} s, in all {done - started:.1f} s")
print(f"store after: {query('SELECT COUNT(*) FROM traffic')} traffic rows, {file_mb():.0f} MB "
      f"(before {size_before:.0f} MB), write-ahead log {file_mb('-wal'):.0f} MB")
print(f"metrics samples stored during the clean-up: {samples} in {done - started:.0f} s")
failed_samples = [line for _, _, _, line in log_lines() if "Failed to save metrics" in line]
print("the agent's failure lines: " + ("; ".join(failed_samples) if failed_samples else "none"))
for _, _, _, line in log_lines():
    if "error" in line.lower() and "cleanup" in line.lower() or line.startswith("VACUUM"):
        print("  agent:", line)
print(f"agent CPU time during the clean-up: {cpu_used:.1f} s")
print("load after:", load)
PY
