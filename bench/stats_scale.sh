#!/usr/bin/env bash
# The traffic statistics end to end at a busy node's scale: a week of traffic made (or taken from
# the cache) by bench/traffic_week.py is copied into a private mount + network namespace, the
# agent is started on it and timed until GET /check answers, then each statistics endpoint is
# asked REQUESTS times over loopback (bench/stats_scale_client.py): medians and p99 of wall time,
# the agent's CPU time per request, its peak RSS over the whole run, and the store's size before
# and after start-up. The month's reset marker is put in place first, so that the agent's first
# traffic roll-up keeps the rows. Run two builds one after the other on the same data by naming
# each binary (the store is copied afresh for each run; the cached week is made again once it
# ended more than an hour ago, so run the two builds close together).
# The store's shape (bench/traffic_week.py): --unmerged (the default: an older agent's rows, the
# totals built at the first start), --merged (today's polls), --pushed (POST /api/stats/push rows)
# or --mixed (an older agent's days, the upgrade, then polls and pushes); the last two are made
# with build/bench/startup_progress_bench.
# Usage: bench/stats_scale.sh [--rows N] [--unmerged | --merged | --pushed | --mixed]
#                             [--requests N] [--timeout SECONDS] [build/tarvo-agent]
set -euo pipefail
# shellcheck source=lib/prologue.sh
source "$(dirname "$0")/lib/prologue.sh"

rows=10000000
layout=--unmerged
requests=30
timeout=0
binary=$here/../build/tarvo-agent
while [ $# -gt 0 ]; do
  case $1 in
    --rows) rows=$2; shift 2 ;;
    --merged | --unmerged | --pushed | --mixed) layout=$1; shift ;;
    --requests) requests=$2; shift 2 ;;
    --timeout) timeout=$2; shift 2 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) binary=$1; shift ;;
  esac
done
binary=$(realpath "$binary")

if [ -z "${TARVO_BENCH_INSIDE:-}" ]; then
  echo "binary: $binary"
  made=$(python3 "$here/traffic_week.py" --rows "$rows" "$layout" \
    --open-with "$here/../build/bench/startup_progress_bench")
  printf '%s\n' "$made"
  cached=$(sed -n 's/^store: //p' <<<"$made")
  export TARVO_BENCH_STORE=$cached
fi
bench_enter --requests "$requests" --timeout "$timeout" "$binary"

cached=$TARVO_BENCH_STORE
runner=
ready_tries=6000 # a build that makes summary tables at its first start may take minutes
store=/opt/tarvo-agent/agent.db

put_store() {
  cp "$cached" $store
  copied_bytes=$(stat -c %s $store)
  # This month's reset is done: the roll-up must not empty the tables.
  month=$(date +%Y-%m)
  printf '%s' "$month" >"/tmp/vormi_reset_$month"
  chmod 0644 "/tmp/vormi_reset_$month"
}
before_agent=put_store

# shellcheck source=agent_sandbox.sh
source "$here/agent_sandbox.sh"

python3 "$here/stats_scale_client.py" "$agent" "$port" "$store" "$cached.json" "$requests" \
  "$timeout" "$started_at" "$ready_at" "$copied_bytes"
