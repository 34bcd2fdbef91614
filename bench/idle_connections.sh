#!/usr/bin/env bash
# The agent's memory with many open idle connections, and their closing at the time limits.
# Runs in a private mount + network namespace:
#   1. N silent connections (default 10,000) from an unlisted address that never send a byte:
#      RSS before and with all of them open, memory per connection; then the time until the
#      agent has closed them (head limit, 30 s) and its RSS and descriptors after.
#   2. N kept-alive connections that made one GET /check and then stay idle: the same figures
#      (idle limit, 60 s), on a fresh agent.
# The heap the closed connections freed stays with the process (it is reused, not returned).
# RSS is split into the agent's own pages (RssAnon) and shared-library pages (RssFile).
# Usage: bench/idle_connections.sh [build/tarvo-agent] [connections]
# Optional environment: TARVO_BENCH_KINDS ("silent", "kept-alive" or both, the default);
# TARVO_BENCH_TLS=1 serves the API over TLS (a certificate made here): silent connections are then
# handshakes never begun, kept-alive ones finish a handshake and one GET /check.
set -euo pipefail
# shellcheck source=lib/prologue.sh
source "$(dirname "$0")/lib/prologue.sh"
bench_enter_binary "$@"
count=${2:-10000}

bench_sandbox
scheme=http
tls_keys=
if [ -n "${TARVO_BENCH_TLS:-}" ]; then
  scheme=https
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -noenc -days 2 \
    -subj /CN=bench.example.com -keyout $work/api.key -out $work/api.pem 2>/dev/null
  tls_keys="    tls_cert: $work/api.pem
    tls_key: $work/api.key"
fi

bench_config $port "$tls_keys"

# The client holds every connection itself: it needs a descriptor for each.
ulimit -n "$(ulimit -Hn)"
agent=
trap 'kill $agent 2>/dev/null || true' EXIT

# A fresh agent for each kind, so that neither inherits the other's freed heap.
for kind in ${TARVO_BENCH_KINDS:-silent kept-alive}; do
"$binary" 2>$work/agent.log &
agent=$!
bench_wait 300 $scheme://127.0.0.1:$port/check
sleep 1

python3 - "$agent" "$port" "$count" "$kind" "$scheme" <<'PY'
import os, socket, ssl, sys, time

pid, port, count, kind = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
tls = None
if sys.argv[5] == "https":
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    tls.check_hostname = False
    tls.verify_mode = ssl.CERT_NONE


def status():
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "RssAnon", "RssFile"):
                fields[name] = int(value.split()[0])
    fields["fds"] = len(os.listdir(f"/proc/{pid}/fd"))
    return fields


def show(label, s):
    print(f"  {label:<28} RSS {s['VmRSS'] / 1024:6.1f} MB (own {s['RssAnon'] / 1024:5.1f} MB, "
          f"shared libraries {s['RssFile'] / 1024:5.1f} MB), {s['fds']} descriptors")


def settle(predicate, limit):
    """Polls the agent's status until predicate holds; returns (status, seconds)."""
    start = time.monotonic()
    while True:
        s = status()
        if predicate(s) or time.monotonic() - start > limit:
            return s, time.monotonic() - start
        time.sleep(0.1)


def phase(name, source, request, limit):
    print(f"\n{name}: {count} connections from {source}")
    before = status()
    show("before", before)
    sockets = []
    for _ in range(count):
        s = socket.socket()
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        if request and tls:
            s = tls.wrap_socket(s)
        if request:
            s.sendall(b"GET /check HTTP/1.1\r\nHost: bench\r\n\r\n")
            answer = b""
            while not answer.endswith(b"\n") or b"Time:" not in answer:
                answer += s.recv(4096)
        sockets.append(s)
    opened = time.monotonic()
    held, _ = settle(lambda s: s["fds"] >= before["fds"] + count, 30)
    time.sleep(1)  # let every session reach its wait
    held = status()
    show(f"{count} open", held)
    per = (held["RssAnon"] - before["RssAnon"]) * 1024 / count
    per_total = (held["VmRSS"] - before["VmRSS"]) * 1024 / count
    print(f"  per connection: {per / 1024:.2f} KB own memory ({per_total / 1024:.2f} KB of RSS)")
    after, _ = settle(lambda s: s["fds"] <= before["fds"], limit + 30)
    waited = time.monotonic() - opened
    closed = after["fds"] <= before["fds"]
    show(f"closed by the agent ({waited:.0f} s)" if closed else f"STILL OPEN after {waited:.0f} s",
         after)
    for s in sockets:
        s.close()
    return per


if kind == "silent":
    phase("Silent (never send a byte)", "127.0.0.2", False, 30)
else:
    phase("Kept-alive, idle after one GET /check", "127.0.0.1", True, 60)
PY
kill $agent
wait $agent 2>/dev/null || true
done
