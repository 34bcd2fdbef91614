#!/usr/bin/env bash
# The poller's memory end to end against the real binary, in a private mount + network
# namespace: the panel hands the agent 100,000 keys with router names at start; sing-box's
# controller (bench/fake_controller.py, its own process, on 127.0.0.1:9090) streams log lines
# that place 10,000 connections and answers /connections with 50,000 connections (about 22 MB,
# nine in ten from placed addresses), then with every counter grown, then with an answer that
# never ends. The agent polls two minutes after its start and every two minutes after that, and
# runs the traffic roll-up after a poll that ends at a minute that is a multiple of 5: the agent
# is started at a minute 4 past such one, so that the first two polls run alone. This takes up to
# five minutes of waiting and seven of polls.
# For each poll bench/poll_client.py prints the connections, the poll's own duration (the agent's
# summary in GET /metrics), the agent's CPU time, the controller's cost of sending, the peak RSS
# and the peak of the agent's own memory, and for the endless answer the agent's log line.
# Usage: bench/poll_memory.sh [build/tarvo-agent]
# Optional environment: TARVO_BENCH_CONNECTIONS (default 50000), TARVO_BENCH_KEYS (100000),
# TARVO_BENCH_POLLS (3: how many of the three polls to wait for), TARVO_BENCH_START_DELAY (0:
# seconds to wait after the start minute before starting, so that runs side by side stagger).
set -euo pipefail
# shellcheck source=lib/prologue.sh
source "$(dirname "$0")/lib/prologue.sh"
bench_enter_binary "$@"

connections=${TARVO_BENCH_CONNECTIONS:-50000}
keys=${TARVO_BENCH_KEYS:-100000}
polls=${TARVO_BENCH_POLLS:-3}
panel_port=18090
panel_url=http://127.0.0.1:$panel_port

start_neighbours() {
  echo "$keys" >/tmp/bench/panel_keys
  python3 "$here/fake_panel.py" "$panel_port" "$keys" &
  panel=$!
  python3 "$here/fake_controller.py" "$connections" 10000 endless &
  controller=$!
  for _ in $(seq 600); do
    [ -f /tmp/bench/panel_answer_bytes ] && [ -f /tmp/bench/controller_ready ] && break
    sleep 0.1
  done
}
before_agent=start_neighbours

python3 - <<'PY'
import time
while not (time.localtime().tm_min % 5 == 4 and time.localtime().tm_sec < 15):
    time.sleep(0.5)
PY
sleep "${TARVO_BENCH_START_DELAY:-0}"

# shellcheck source=agent_sandbox.sh
source "$here/agent_sandbox.sh"
trap 'kill $agent $panel $controller 2>/dev/null || true' EXIT

python3 "$here/poll_client.py" "$agent" "$port" "$polls"
