# Sourced first by the end-to-end benchmarks (bench/*.sh): what each needs to run the real agent
# in a private mount + network namespace of its own, and to read its CPU time. Puts bench/ on
# PYTHONPATH for the clients' shared modules (bench/agent_proc.py, bench/api_client.py).

# Sets $here, the bench folder.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export PYTHONPATH=$here${PYTHONPATH:+:$PYTHONPATH}
# The API's port: each namespace has a loopback of its own.
port=18080

# Outside the namespace: runs the bench again inside a new one, with these arguments (the
# environment goes along). Inside it: returns.
bench_enter() {
  if [ -n "${TARVO_BENCH_INSIDE:-}" ]; then
    return 0
  fi
  exec env TARVO_BENCH_INSIDE=1 unshare --mount --net --fork --propagation private "$0" "$@"
}

# For a bench whose first argument is the agent's binary (by default the build's): sets $binary
# and enters the namespace with it and the other arguments.
bench_enter_binary() {
  binary=$(realpath "${1:-$here/../build/tarvo-agent}")
  bench_enter "$binary" "${@:2}"
}

# tmpfs over /opt and /tmp, so that the agent's files go with the namespace, and loopback up.
# Sets $work, the scratch folder (its bin/ comes first in the fakes' PATH).
bench_sandbox() {
  mount -t tmpfs tmpfs /opt
  mount -t tmpfs tmpfs /tmp
  ip link set lo up
  work=/tmp/bench
  mkdir -p $work/bin /opt/tarvo-agent
}

# The agent's config.yaml: the API on port $1 for 127.0.0.1 with the server lines $2 (TLS keys,
# say), sing-box's lines $3 (by default a document under /tmp and nothing to run), the panel at
# $panel_url (unset or empty: a port nothing listens on; "none": no url at all).
bench_config() {
  local panel=${panel_url:-http://127.0.0.1:1}
  {
    printf 'server:\n    port: "%s"\n    whitelist_ips: ["127.0.0.1"]\n' "$1"
    if [ -n "${2:-}" ]; then printf '%s\n' "$2"; fi
    printf 'singbox:\n%s\npelmar:\n' \
      "${3:-$'    config_path: /tmp/sing-box.json\n    domain: bench.example.com'}"
    if [ "$panel" != none ]; then printf '    url: %s\n' "$panel"; fi
    printf '    server_id: bench-node\ndatabase:\n    path: /opt/tarvo-agent/agent.db\n'
  } >/opt/tarvo-agent/config.yaml
}

# Waits up to $1 tenths of a second until each URL after it answers, while the agent ($agent)
# lives; if not, shows the agent's log and ends the bench. Sets $ready_at (the wall time of the
# first full answer, to about 0.1 s).
bench_wait() {
  local tries=$1 url ready
  shift
  for _ in $(seq "$tries"); do
    ready=1
    for url in "$@"; do
      if ! curl -fsSk -o /dev/null "$url" 2>/dev/null; then
        ready=
        break
      fi
    done
    if [ -n "$ready" ]; then
      ready_at=$EPOCHREALTIME
      return 0
    fi
    kill -0 "$agent" 2>/dev/null || break
    sleep 0.1
  done
  echo "agent did not come up; its log:" >&2
  cat $work/agent.log >&2
  exit 1
}

# The agent's clock set through libfaketime (an LD_PRELOAD library of the C library's clock
# functions, set up through its own FAKETIME variables, which the agent never reads): an offset
# read from /tmp/bench/faketime at most once a second, so pauses and busy waits keep their
# length. Sets $runner, the command prefix for the agent; the bench runs in UTC.
bench_faketime() {
  local library
  library=$(ls /usr/lib/*/faketime/libfaketimeMT.so.1 2>/dev/null | head -n 1 || true)
  if [ -z "$library" ]; then
    echo "libfaketime is not installed (scripts/install-deps)" >&2
    exit 1
  fi
  runner="env LD_PRELOAD=$library FAKETIME_TIMESTAMP_FILE=/tmp/bench/faketime FAKETIME_CACHE_DURATION=1"
  export TZ=UTC
}

# utime + stime of the given processes that still run, in clock ticks (fields 14 and 15 of
# /proc/PID/stat, counted after the name, which may hold spaces).
bench_cpu_ticks() {
  local total=0 pid fields
  for pid in "$@"; do
    [ -r "/proc/$pid/stat" ] || continue
    read -ra fields < <(sed 's/.*) //' "/proc/$pid/stat")
    total=$((total + fields[11] + fields[12]))
  done
  echo $total
}

# nginx beside the agent: two workers answering GET /check with a fixed text the size of the
# agent's answer, on the listen address $1 (with "ssl" for TLS) and the server lines $2. Sets
# $nginx_pid.
bench_nginx() {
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
    listen $1;${2:+
$2}
    location /check {
      default_type "text/plain; charset=utf-8";
      return 200 "✓ Server Online\nVPS: bench-node\nTime: 2026-01-01 00:00:00\n";
    }
  }
}
NGINX
  nginx -e $work/nginx-error.log -c $work/nginx.conf -g 'daemon off;' &
  nginx_pid=$!
}
