#!/usr/bin/env bash
# The API over TLS against nginx serving the same certificate and key (TLS 1.2 and 1.3, the same
# TLS 1.2 ciphers, two workers, a fixed answer of GET /check's size), in a private mount + network
# namespace, driven by wrk (2 threads):
#   - kept-alive: GET /check over connections that stay open (one handshake each, then requests);
#   - handshakes: GET /check with "Connection: close", so every request is a new connection and a
#     full handshake (wrk resumes no sessions).
# Rounds in turn (agent, nginx, agent, nginx for each kind); each round's ratio agent/nginx, then
# the medians. For each agent run also its CPU time per request (utime + stime from
# /proc/PID/stat) beside nginx's (its workers' sum), and the load average before and after.
# The certificate (EC P-256, signed by a throwaway CA) is made by openssl here and goes with the
# namespace's tmpfs.
# Usage: bench/tls_throughput.sh [build/tarvo-agent] [duration per run, default 5s]
#        [connections, default 64] [rounds, default 5]
set -euo pipefail
# shellcheck source=lib/prologue.sh
source "$(dirname "$0")/lib/prologue.sh"
bench_enter_binary "$@"
duration=${2:-5s}
connections=${3:-64}
rounds=${4:-5}

bench_sandbox
# Tens of thousands of short connections: ports and TIME_WAIT entries of this namespace only.
echo "1024 65000" >/proc/sys/net/ipv4/ip_local_port_range
echo 1 >/proc/sys/net/ipv4/tcp_tw_reuse
mkdir -p /opt/tarvo-agent/tls
tls=/opt/tarvo-agent/tls

(
  cd $tls
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -noenc -keyout ca.key -out ca.pem \
    -days 2 -subj /CN=bench-ca 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -noenc -keyout api.key -out api.csr \
    -subj /CN=bench.example.com 2>/dev/null
  printf 'subjectAltName=DNS:bench.example.com,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >api.ext
  openssl x509 -req -in api.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile api.ext \
    -out leaf.pem 2>/dev/null
  cat leaf.pem ca.pem >api.pem
)

bench_config 18443 "    tls_cert: $tls/api.pem
    tls_key: $tls/api.key"

"$binary" 2>$work/agent.log &
agent=$!
bench_nginx "127.0.0.1:18444 ssl" "    ssl_certificate $tls/api.pem;
    ssl_certificate_key $tls/api.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_ciphers ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305;"
trap 'kill $agent $nginx_pid 2>/dev/null || true' EXIT

agent_url=https://127.0.0.1:18443/check
nginx_url=https://127.0.0.1:18444/check
bench_wait 100 $agent_url $nginx_url
# Both serve the same certificate.
for url in $agent_url $nginx_url; do
  curl -sS -o /dev/null --cacert $tls/ca.pem -w "%{url_effective}: %{http_code}, " "$url"
  address=${url#https://}
  { echo | openssl s_client -connect "${address%%/*}" -brief 2>&1 || true; } |
    grep -E "Protocol version|Ciphersuite" | tr '\n' ' ' || true
  echo
done
sleep 1

# nginx's CPU time is its workers'.
nginx_workers() { pgrep -P $nginx_pid | tr '\n' ' '; }
hz=$(getconf CLK_TCK)

# One wrk run: prints "requests/s requests cpu-microseconds-per-request".
run() {
  local url=$1 header=$2 pids before out requests rate after
  if [ "$url" = "$agent_url" ]; then pids=$agent; else pids=$(nginx_workers); fi
  before=$(bench_cpu_ticks $pids)
  # shellcheck disable=SC2086
  out=$(wrk -t2 -c"$connections" -d"$duration" ${header:+-H "$header"} "$url")
  after=$(bench_cpu_ticks $pids)
  rate=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  if grep -qE "Non-2xx|Socket errors" <<<"$out"; then
    grep -E "Non-2xx|Socket errors" <<<"$out" | sed 's/^/    /' >&2
  fi
  awk -v r="$rate" -v n="$requests" -v t=$((after - before)) -v hz="$hz" \
    'BEGIN { printf "%s %s %.1f\n", r, n, t * 1e6 / hz / n }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
declare -A ratios agent_cpu nginx_cpu
for kind in kept-alive handshakes; do
  ratios[$kind]=""
  agent_cpu[$kind]=""
  nginx_cpu[$kind]=""
done
for round in $(seq "$rounds"); do
  for kind in kept-alive handshakes; do
    header=
    [ $kind = handshakes ] && header="Connection: close"
    read -r a_rate _ a_cpu < <(run $agent_url "$header")
    read -r n_rate _ n_cpu < <(run $nginx_url "$header")
    r=$(awk -v a="$a_rate" -v n="$n_rate" 'BEGIN { printf "%.3f", a / n }')
    ratios[$kind]+="$r "
    agent_cpu[$kind]+="$a_cpu "
    nginx_cpu[$kind]+="$n_cpu "
    printf 'round %d %-10s agent %8.0f req/s (%5.1f us CPU/req), nginx %8.0f req/s (%5.1f us CPU/req), ratio %s\n' \
      "$round" "$kind" "$a_rate" "$a_cpu" "$n_rate" "$n_cpu" "$r"
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
for kind in kept-alive handshakes; do
  printf '%-10s median ratio agent/nginx %s (target >= 0.80); median CPU per request: agent %s us, nginx %s us\n' \
    "$kind" "$(tr ' ' '\n' <<<"${ratios[$kind]}" | grep . | median)" \
    "$(tr ' ' '\n' <<<"${agent_cpu[$kind]}" | grep . | median)" \
    "$(tr ' ' '\n' <<<"${nginx_cpu[$kind]}" | grep . | median)"
done
rss=$(awk '/VmRSS/ {print $2}' /proc/$agent/status)
echo "agent RSS after the runs: $((rss / 1024)) MB"
