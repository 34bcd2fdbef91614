#!/usr/bin/env bash
# A metrics sample taken while another writer holds the database for longer than the pool's 5 s
# busy timeout, end to end against the real binary in a private mount + network namespace.
# Another process (python's sqlite3) takes the write lock with BEGIN IMMEDIATE right after a
# sample and holds it for HOLD seconds (default 17: the next sample falls due about 10 s in, and
# the hold lasts well past 5 s after that), then commits. Prints the samples stored around the hold, whether the one due during
# the hold was stored and when, and any "Failed to save metrics" line of the agent.
# Usage: bench/sample_behind_write.sh [build/tarvo-agent]
# Optional environment: TARVO_BENCH_HOLD (seconds).
set -euo pipefail
# shellcheck source=lib/prologue.sh
source "$(dirname "$0")/lib/prologue.sh"
bench_enter_binary "$@"

hold=${TARVO_BENCH_HOLD:-17}

# shellcheck source=agent_sandbox.sh
source "$here/agent_sandbox.sh"

python3 - "$hold" <<'PY'
import sqlite3, sys, time

hold = float(sys.argv[1])
db = sqlite3.connect("/opt/tarvo-agent/agent.db", isolation_level=None, timeout=60)


def samples():
    return db.execute("SELECT COUNT(*), MAX(timestamp) FROM system_metrics").fetchone()


def failures():
    with open("/tmp/bench/agent.log") as f:
        return [line.split(" ", 3)[3].rstrip() for line in f if "Failed to save metrics" in line]


# Wait for a sample, so the hold starts right after one: the next is due in about 10 s.
count, _ = samples()
deadline = time.time() + 60
while samples()[0] == count:
    if time.time() > deadline:
        sys.exit("no sample within a minute")
    time.sleep(0.05)
count, last = samples()
print(f"sample {count} stored at {last} (UTC); taking the write lock for {hold:.0f} s")
db.execute("BEGIN IMMEDIATE")
db.execute("INSERT INTO traffic (uuid, domain, bytes) VALUES ('bench', 'hold.example', 1)")
started = time.time()
time.sleep(hold)
db.execute("COMMIT")
released = time.time()
print(f"write committed after {released - started:.1f} s")
time.sleep(1.5)
after, newest = samples()
lines = failures()
print(f"samples stored during the hold and the 1.5 s after it: {after - count} (newest {newest})")
print("the agent's failure lines: " + ("; ".join(lines) if lines else "none"))
print("result: " + ("the sample due during the hold was stored once the write ended"
                    if after > count and not lines else "a sample was lost"))
PY
