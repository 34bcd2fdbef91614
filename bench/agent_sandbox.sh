# Sourced by the end-to-end benchmarks after bench/lib/prologue.sh, inside their private mount +
# network namespace: tmpfs over /opt and /tmp, fakes of sing-box and systemctl that succeed at
# once, a config.yaml for the API on $port (the panel at $panel_url, none when unset), and the
# agent ($binary, under $runner: by default $TARVO_BENCH_RUNNER, a command prefix such as perf or
# valgrind writing outside /tmp) started and answering /check. $before_agent, when set, is run
# just before the agent starts (a fake neighbour); $ready_tries (default 1200) bounds the tenths
# of a second it may take to answer /check. Sets $work (the scratch folder), $agent (the agent's
# pid), and $started_at and $ready_at (wall times of its start and of the first answer of
# /check, to about 0.1 s).

runner=${runner-${TARVO_BENCH_RUNNER:-}}
bench_sandbox
mkdir -p /opt/tarvo-agent/sing-box

# Fakes that succeed at once; each notes the time it was called (a bash builtin, no fork) so the
# client can split a batch request into the agent's phases.
cat >$work/bin/sing-box <<'SH'
#!/bin/bash
echo "$EPOCHREALTIME check" >>/tmp/bench/calls
exit 0
SH
cat >$work/bin/systemctl <<'SH'
#!/bin/bash
echo "$EPOCHREALTIME systemctl $1" >>/tmp/bench/calls
exit 0
SH
chmod +x $work/bin/sing-box $work/bin/systemctl

bench_config "$port" "" "    config_path: /opt/tarvo-agent/sing-box/config.json
    binary_path: $work/bin/sing-box
    server_port: 443
    domain: bench.example.com
    cert_path: /etc/letsencrypt/live/bench.example.com/fullchain.pem
    key_path: /etc/letsencrypt/live/bench.example.com/privkey.pem"

if [ -n "${before_agent:-}" ]; then
  $before_agent
fi

# Every log line gets the wall time at which it arrived (the logger flushes each line).
stamp() { while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done; }
# shellcheck disable=SC2086
started_at=$EPOCHREALTIME
PATH=$work/bin:$PATH $runner "$binary" 2> >(stamp >$work/agent.log) &
agent=$!
trap 'kill $agent 2>/dev/null || true' EXIT

bench_wait "${ready_tries:-1200}" "http://127.0.0.1:$port/check"
sleep 1
