#!/usr/bin/env bash
# GET /check throughput of the agent against nginx answering a fixed text (same wrk settings),
# and the agent's idle resident memory. Runs in a private mount + network namespace.
# Usage: bench/check_throughput.sh [build/tarvo-agent] [duration per run, default 5s] [connections, default 64]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
binary=$(realpath "${1:-$here/../build/tarvo-agent}")
duration=${2:-5s}
connections=${3:-64}

if [ -z "${TARVO_BENCH_INSIDE:-}" ]; then
  exec env TARVO_BENCH_INSIDE=1 unshare --mount --net --fork --propagation private \
    "$0" "$binary" "$duration" "$connections"
fi

mount -t tmpfs tmpfs /opt
mount -t tmpfs tmpfs /tmp
ip link set lo up
work=/tmp/bench && mkdir -p $work /opt/tarvo-agent

cat >/opt/tarvo-agent/config.yaml <<YAML
server:
    port: "18080"
    whitelist_ips: ["127.0.0.1"]
singbox:
    config_path: /tmp/sing-box.json
    domain: bench.example.com
pelmar:
    server_id: bench-node
database:
    path: /opt/tarvo-agent/agent.db
YAML

cat >$work/nginx.conf <<NGINX
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work;
  proxy_temp_path $work;
  fastcgi_temp_path $work;
  uwsgi_temp_path $work;
  scgi_temp_path $work;
  server {
    listen 127.0.0.1:18081;
    location /check {
      default_type "text/plain; charset=utf-8";
      return 200 "✓ Server Online\nVPS: bench-node\nTime: 2026-01-01 00:00:00\n";
    }
  }
}
NGINX

"$binary" 2>$work/agent.log &
agent=$!
nginx -e $work/nginx-error.log -c $work/nginx.conf -g 'daemon off;' &
nginx_pid=$!
trap 'kill $agent $nginx_pid 2>/dev/null || true' EXIT

for _ in $(seq 100); do
  curl -fsS -o /dev/null http://127.0.0.1:18080/check && curl -fsS -o /dev/null http://127.0.0.1:18081/check && break
  sleep 0.1
done
sleep 1
idle_rss=$(awk '/VmRSS/ {print $2}' /proc/$agent/status)
idle_anon=$(awk '/RssAnon/ {print $2}' /proc/$agent/status)
idle_file=$(awk '/RssFile/ {print $2}' /proc/$agent/status)

rate() { wrk -t2 -c"$connections" -d"$duration" "$1" | awk '/Requests\/sec/ {print $2}'; }
# The agent's CPU time (user + system, from /proc/PID/stat) in clock ticks.
agent_ticks() { awk '{ print $14 + $15 }' /proc/$agent/stat; }
ticks_per_second=$(getconf CLK_TCK)
# Rounds in turn (agent, nginx, agent, nginx, ...): the ratio of each pair, then the median, so
# the machine's drift between runs cancels out. The agent's CPU time per request is steadier
# than its rate on a shared machine.
ratios=()
cpus=()
for round in 1 2 3 4 5; do
  before=$(agent_ticks)
  out=$(wrk -t2 -c"$connections" -d"$duration" http://127.0.0.1:18080/check)
  after=$(agent_ticks)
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
