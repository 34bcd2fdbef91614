#!/usr/bin/env bash
# One poll of a large node end to end, builds side by side: each round runs bench/poll_memory.sh
# once per given binary, all at once, each in its own namespace, started 20 s apart so that no
# two polls overlap (a poll takes well under a second, the polls come two minutes apart), for
# the first two polls (every connection new, every counter grown). Then the medians per binary
# and poll, with their range: the poll's duration as the agent measures it (GET /connections to
# the poll's end), the agent's CPU time, peak RSS, and the controller's cost of sending.
# A round takes up to five minutes of waiting for the start minute and five of polls.
# Usage: bench/poll_e2e.sh ROUNDS OUTDIR BINARY...   (OUTDIR keeps each run's output; a binary
# given twice runs twice a round, and the figures are grouped by binary)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
rounds=$1 out=$2
shift 2
mkdir -p "$out"
for round in $(seq "$rounds"); do
  delay=0 index=0 runs=()
  for binary in "$@"; do
    index=$((index + 1))
    log=$out/round$round-build$index.txt
    echo "binary $(realpath "$binary")" >"$log"
    TARVO_BENCH_POLLS=2 TARVO_BENCH_START_DELAY=$delay "$here/poll_memory.sh" "$binary" \
      >>"$log" 2>&1 &
    runs+=($!)
    delay=$((delay + 20))
  done
  for run in "${runs[@]}"; do wait "$run" || echo "a run failed; see $out" >&2; done
  echo "round $round done at $(date -u +%H:%M:%S), load average $(cut -d' ' -f1-3 /proc/loadavg)"
done

python3 - "$out" <<'PY'
import glob, os, statistics, sys

figures = ("wall", "cpu", "thread_cpu", "hwm", "anon", "send_wall", "send_cpu")
results = {}  # by binary, then poll
for path in sorted(glob.glob(os.path.join(sys.argv[1], "round*-build*.txt"))):
    lines = open(path).read().splitlines()
    binary = lines[0].split(" ", 1)[1]
    for line in lines:
        if line.startswith("result "):
            fields = dict(item.split("=") for item in line.split()[1:])
            results.setdefault(binary, {}).setdefault(fields["poll"], []).append(fields)
for binary, polls in results.items():
    print(f"{binary}:")
    for poll, runs in sorted(polls.items()):
        parts = []
        for name in figures:
            values = [float(run[name]) for run in runs]
            parts.append(f"{name} {statistics.median(values):.3f} "
                         f"({min(values):.3f} to {max(values):.3f})")
        print(f"  poll {poll}, {len(runs)} runs: " + "; ".join(parts))
PY
