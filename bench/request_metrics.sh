#!/usr/bin/env bash
# What counting a request costs: two agent binaries side by side (say, one without the request
# latency histogram and one with it) under wrk, on GET /check (answered on the I/O thread) and
# GET /api/routers (a store read on the worker pool). Rounds alternate the binaries so the
# machine's drift falls on both; each run reports req/s and the agent's CPU time per request
# (utime + stime from /proc/PID/stat over the run). Runs in a private mount + network namespace.
#
# Usage: bench/request_metrics.sh BASELINE_BINARY CANDIDATE_BINARY [duration, default 5s]
#                                 [rounds, default 5] [connections, default 64]
set -euo pipefail
# shellcheck source=lib/prologue.sh
source "$(dirname "$0")/lib/prologue.sh"
if [ $# -lt 2 ]; then
  sed -n '2,9p' "$0" >&2
  exit 2
fi
baseline=$(realpath "$1")
candidate=$(realpath "$2")
duration=${3:-5s}
rounds=${4:-5}
connections=${5:-64}
bench_enter "$baseline" "$candidate" "$duration" "$rounds" "$connections"

# The binaries may lie under /tmp or /opt, which the mounts below hide: stage them first.
mount -t tmpfs tmpfs /dev/shm
cp "$baseline" /dev/shm/baseline
cp "$candidate" /dev/shm/candidate
baseline=/dev/shm/baseline
candidate=/dev/shm/candidate
bench_sandbox
printf '#!/bin/sh\nexit 0\n' >$work/bin/systemctl
chmod +x $work/bin/systemctl
bench_config $port

ticks_per_second=$(getconf CLK_TCK)

agent=
stop_agent() {
  if [ -n "$agent" ]; then
    kill "$agent" 2>/dev/null || true
    wait "$agent" 2>/dev/null || true
    agent=
  fi
}
trap stop_agent EXIT

start_agent() {
  rm -f /opt/tarvo-agent/agent.db*
  PATH=$work/bin:$PATH "$1" 2>>$work/agent.log &
  agent=$!
  bench_wait 100 "http://127.0.0.1:$port/check"
}

# Prints "<req/s> <CPU microseconds per request>" for one wrk run against the running agent.
measure() {
  local before after output requests rate
  before=$(bench_cpu_ticks "$agent")
  output=$(wrk -t2 -c"$connections" -d"$duration" "http://127.0.0.1:$port$1")
  after=$(bench_cpu_ticks "$agent")
  requests=$(awk '/requests in/ { print $1 }' <<<"$output")
  rate=$(awk '/Requests\/sec/ { print $2 }' <<<"$output")
  awk -v r="$rate" -v n="$requests" -v t=$((after - before)) -v hz="$ticks_per_second" \
    'BEGIN { printf "%.0f %.2f\n", r, t / hz * 1e6 / n }'
}

declare -A results
for round in $(seq "$rounds"); do
  for which in baseline candidate; do
    binary=$baseline
    [ $which = candidate ] && binary=$candidate
    start_agent "$binary"
    curl -fsS -o /dev/null "http://127.0.0.1:$port/api/routers"
    sleep 1
    for path in /check /api/routers; do
      read -r rate cpu < <(measure "$path")
      results[$which,$path]+="$rate $cpu;"
      echo "round $round $which $path: $rate req/s, $cpu us CPU/request"
    done
    stop_agent
  done
done

# Medians over the rounds, and the median of each round's candidate/baseline ratio (the runs of a
# round are next to each other, so the ratio cancels most of the machine's drift).
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
column() { tr ';' '\n' | awk -v f="$1" 'NF { print $f }'; }
ratios() { paste -d' ' <(column "$1" <<<"$2") <(column "$1" <<<"$3") | awk '{ printf "%.3f\n", $2 / $1 }'; }
echo
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
for path in /check /api/routers; do
  base=${results[baseline,$path]}
  cand=${results[candidate,$path]}
  rate_ratios=$(ratios 1 "$base" "$cand")
  cpu_ratios=$(ratios 2 "$base" "$cand")
  printf '%s: median req/s baseline %s, candidate %s; CPU/request baseline %s us, candidate %s us\n' \
    "$path" "$(column 1 <<<"$base" | median)" "$(column 1 <<<"$cand" | median)" \
    "$(column 2 <<<"$base" | median)" "$(column 2 <<<"$cand" | median)"
  printf '%s: round ratios candidate/baseline: req/s median %s (%s to %s), CPU/request median %s (%s to %s)\n' \
    "$path" "$(median <<<"$rate_ratios")" "$(sort -n <<<"$rate_ratios" | head -1)" \
    "$(sort -n <<<"$rate_ratios" | tail -1)" "$(median <<<"$cpu_ratios")" \
    "$(sort -n <<<"$cpu_ratios" | head -1)" "$(sort -n <<<"$cpu_ratios" | tail -1)"
done
