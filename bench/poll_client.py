"""The client of the end-to-end poll benchmarks (bench/poll_memory.sh, bench/poll_e2e.sh), run
inside their namespace once the agent is up: waits for the start-up's full sync, then for each
of the agent's next POLLS polls (every connection new, every counter grown, an answer that never
ends) prints the poll's duration as the agent measures it (from just before its GET /connections
to the end of the poll, its rows and connection cache committed and the routers marked), the
agent's CPU time from the controller's request to the poll's end (all threads, and the poller's
thread alone), the controller's own cost of sending the answer, the peak RSS (VmHWM, reset
through clear_refs after the previous poll) and the peak of the agent's own memory (RssAnon,
sampled every ms). Each poll ends with one "result" line of key=value figures.
Usage: python3 poll_client.py PID PORT [POLLS (3)]"""

import re
import socket
import sqlite3
import sys
import time

from agent_proc import Agent, Samples

pid, port = int(sys.argv[1]), int(sys.argv[2])
polls = int(sys.argv[3]) if len(sys.argv) > 3 else 3
log_path = "/tmp/bench/agent.log"
agent = Agent(pid)
db = sqlite3.connect("/opt/tarvo-agent/agent.db", timeout=60)


def metrics():
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
    values = {}
    for line in answer.decode().split("\r\n\r\n", 1)[1].splitlines():
        m = re.match(r"^(tarvo_agent_poll_\w+)(?:\{[^}]*\})? (\S+)$", line)
        if m:
            values[m.group(1)] = float(m.group(2))
    return values


def log_text():
    with open(log_path) as f:
        return f.read()


deadline = time.time() + 120
while "DEBUG: Full sync completed" not in log_text():
    if time.time() > deadline:
        sys.exit("no start-up sync; the agent's log:\n" + log_text())
    time.sleep(0.1)
print(f"agent pid {pid}; keys stored; before the first poll: {agent.memory()}")

kinds = ("every connection new", "every counter grown", "an answer that never ends")
for poll, what in list(enumerate(kinds, 1))[:polls]:
    before = metrics()
    count = before.get("tarvo_agent_poll_duration_seconds_count", 0)
    agent.reset_peak()
    samples = Samples(agent, threads=True).__enter__()
    deadline = time.time() + 300
    while True:
        time.sleep(0.1)
        after = metrics()
        if after.get("tarvo_agent_poll_duration_seconds_count", 0) > count:
            break
        if time.time() > deadline:
            sys.exit("no poll; the agent's log:\n" + log_text())
    end, end_cpu = time.time(), agent.task_cpu_ns()
    samples.__exit__()
    samples.cpu.append((end, end_cpu))
    hwm = agent.status_kb("VmHWM") / 1024
    with open("/tmp/bench/controller_requests") as f:
        request = f.read().splitlines()[poll - 1].split()
    requested = float(request[0])
    send_wall, send_cpu = (float(request[2]), float(request[3])) if len(request) > 3 else (0, 0)
    took = after["tarvo_agent_poll_duration_seconds_sum"] - before.get(
        "tarvo_agent_poll_duration_seconds_sum", 0)
    failed = after.get("tarvo_agent_poll_failures_total", 0) - before.get(
        "tarvo_agent_poll_failures_total", 0)
    seen = after.get("tarvo_agent_poll_connections", 0)
    anon = samples.peak(requested - 1)
    cpu, thread_cpu = samples.cpu_between(requested, end)
    rows = db.execute("SELECT COUNT(*) FROM traffic").fetchone()[0]
    print(f"poll {poll} ({what}): {'failed' if failed else f'{seen:.0f} connections'}; "
          f"traffic rows now {rows}; poll {took:.3f} s; agent CPU {cpu:.3f} s from the "
          f"request to the poll's end, the poller's thread {thread_cpu:.3f} s")
    print(f"  the controller's send: {send_wall:.3f} s, {send_cpu:.3f} s of its CPU")
    print(f"  peak RSS (VmHWM) {hwm:.1f} MB; own RssAnon peak {anon:.1f} MB; "
          f"after: {agent.memory()}")
    print(f"result poll={poll} wall={took:.4f} cpu={cpu:.4f} thread_cpu={thread_cpu:.4f} "
          f"hwm={hwm:.2f} anon={anon:.2f} send_wall={send_wall:.4f} send_cpu={send_cpu:.4f} "
          f"rows={rows}")
if polls >= 3:
    warnings = [line.split(" ", 3)[3] for line in log_text().splitlines()
                if "Warning: /connections" in line]
    print("the agent's line for the endless answer: " + (warnings[0] if warnings else "none"))
