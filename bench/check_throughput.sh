#!/usr/bin/env bash
# GET /check throughput of the agent against nginx answering a fixed text (same wrk settings),
# and the agent's idle resident memory. Runs in a private mount + network namespace.
# Usage: bench/check_throughput.sh [build/tarvo-agent] [duration per run, default 5s] [connections, default 64]
set -euo pipefail
# shellcheck source=lib/prologue.sh
source "$(dirname "$0")/lib/prologue.sh"
bench_enter_binary "$@"
duration=${2:-5s}
connections=${3:-64}

bench_sandbox
panel_url=none
bench_config $port

"$binary" 2>$work/agent.log &
agent=$!
bench_nginx 127.0.0.1:18081
trap 'kill $agent $nginx_pid 2>/dev/null || true' EXIT

bench_wait 100 http://127.0.0.1:$port/check http://127.0.0.1:18081/check
sleep 1
idle_rss=$(awk '/VmRSS/ {print $2}' /proc/$agent/status)
idle_anon=$(awk '/RssAnon/ {print $2}' /proc/$agent/status)
idle_file=$(awk '/RssFile/ {print $2}' /proc/$agent/status)

rate() { wrk -t2 -c"$connections" -d"$duration" "$1" | awk '/Requests\/sec/ {print $2}'; }
ticks_per_second=$(getconf CLK_TCK)
# Rounds in turn (agent, nginx, agent, nginx, ...): the ratio of each pair, then the median, so
# the machine's drift between runs cancels out. The agent's CPU time per request is steadier
# than its rate on a shared machine.
ratios=()
cpus=()
for round in 1 2 3 4 5; do
  before=$(bench_cpu_ticks $agent)
  out=$(wrk -t2 -c"$connections" -d"$duration" http://127.0.0.1:$port/check)
  after=$(bench_cpu_ticks $agent)
  a=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  cpu=$(awk -v t=$((after - before)) -v hz="$ticks_per_second" -v n="$requests" \
    'BEGIN { printf "%.2f", t * 1e6 / hz / n }')
  cpus+=("$cpu")
  n=$(rate http://127.0.0.1:18081/check)
  r=$(awk -v a="$a" -v n="$n" 'BEGIN { printf "%.3f", a / n }')
  ratios+=("$r")
  echo "round $round: agent $a req/s ($cpu us CPU a request), nginx $n req/s, ratio $r"
done
busy_rss=$(awk '/VmRSS/ {print $2}' /proc/$agent/status)

median=$(printf '%s\n' "${ratios[@]}" | sort -n | sed -n 3p)
echo "median ratio agent/nginx: $median (target >= 0.90)"
echo "median agent CPU a request: $(printf '%s\n' "${cpus[@]}" | sort -n | sed -n 3p) us; load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "agent idle RSS: $((idle_rss / 1024)).$(((idle_rss % 1024) * 10 / 1024)) MB (target <= 8 MB): own memory (RssAnon) $((idle_anon / 1024)).$(((idle_anon % 1024) * 10 / 1024)) MB, shared library pages (RssFile) $((idle_file / 1024)).$(((idle_file % 1024) * 10 / 1024)) MB; after load: $((busy_rss / 1024)) MB"
