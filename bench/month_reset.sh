#!/usr/bin/env bash
# The month's first roll-up on a busy node, end to end against the real binary in a private
# mount + network namespace: the ended month's last week of traffic rows (10M by default) in the
# store, the agent started at local 00:03 on the 1st, keys created through POST /api/users every
# 200 ms while the reset moves the rows, the metrics sampler writing meanwhile. Reports refused
# key creations (must be 0), their wait (median, p99, longest; none may pass 1 s), the agent's
# peak RSS (VmHWM, reset through clear_refs once the agent is up, so that the start-up's build of
# the totals is apart) and its CPU time, the reset's length, and whether every byte of the ended
# month is in its month's total once (and none left in the raw rows).
#
# The store is filled with SQLite directly before the agent starts (bench/month_reset_fill.py).
# The agent runs under libfaketime (an LD_PRELOAD library of the C library's clock functions, set
# up through its own FAKETIME variables, which the agent never reads), at an offset only, so
# pauses and busy waits keep their length. The first roll-up comes after the first poll that ends
# in a minute that is a multiple of 5: at 00:05 or at 00:10.
# Usage: bench/month_reset.sh [build/tarvo-agent]
# Optional environment: TARVO_BENCH_ROWS (10000000).
set -euo pipefail
# shellcheck source=lib/prologue.sh
source "$(dirname "$0")/lib/prologue.sh"
bench_enter_binary "$@"

rows=${TARVO_BENCH_ROWS:-10000000}
bench_faketime

# The 1st of next month, 00:03 UTC (the bench's local time), on the agent's clock at its start.
fill() {
  local month_start now offset
  month_start=$(date -u -d "$(date -u -d "$(date -u +%Y-%m-15) +1 month" +%Y-%m-01)" +%s)
  python3 "$here/month_reset_fill.py" /opt/tarvo-agent/agent.db "$rows" "$month_start" \
    /tmp/bench/expected.json
  now=$(date +%s)
  offset=$(( month_start + 180 - now ))
  echo "$month_start" >/tmp/bench/month_start
  echo "+${offset}s" >/tmp/bench/faketime
}
before_agent=fill

# shellcheck source=agent_sandbox.sh
source "$here/agent_sandbox.sh"

python3 - "$agent" "$port" "$(cat /tmp/bench/month_start)" "$started_at" "$ready_at" <<'PY'
import json, os, sqlite3, statistics, subprocess, sys, time
from agent_proc import Agent, log_lines
from api_client import KeyCreator

pid, port, month_start = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
started_at, ready_at = float(sys.argv[4]), float(sys.argv[5])
agent = Agent(pid)
DB = "/opt/tarvo-agent/agent.db"
START_TEXT = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(month_start))
MONTH = START_TEXT[:7]


def status():
    out = {}
    for line in open(f"/proc/{pid}/status"):
        name, _, value = line.partition(":")
        if name in ("VmHWM", "VmRSS", "RssAnon", "RssFile", "RssShmem"):
            out[name] = int(value.split()[0]) / 1024
    return out


def find_log(text):
    for stamp, _, _, line in log_lines():
        if line.startswith(text):
            return float(stamp), line
    return None


def query(sql, params=()):
    db = sqlite3.connect(f"file:{DB}?mode=ro", uri=True, timeout=60)
    try:
        return db.execute(sql, params).fetchall()
    finally:
        db.close()


def progress():
    """Whether a batch of the reset has committed; never for a build whose reset is one
    transaction (it has no progress row)."""
    try:
        return query("SELECT COUNT(*) FROM traffic_reset_progress")[0][0] > 0
    except sqlite3.OperationalError:
        return False


def summary(waits, failures):
    w = sorted(waits)
    if not w:
        return "no keys"
    p99 = w[min(len(w) - 1, int(len(w) * 0.99))]
    return (f"{len(w)} keys, {failures} refused, wait median {statistics.median(w) * 1000:.1f} ms, "
            f"p99 {p99 * 1000:.1f} ms, longest {w[-1] * 1000:.1f} ms")


print("load before:", subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())
ended = query("SELECT COUNT(*) FROM traffic WHERE timestamp < ?", (START_TEXT,))[0][0]
print(f"store: {ended} rows of the ended month, {os.path.getsize(DB) / 1e6:.0f} MB; agent up "
      f"(totals built) in {ready_at - started_at:.1f} s")
start_mem = status()
print("agent after start-up: " + ", ".join(f"{k} {v:.1f} MB" for k, v in start_mem.items()))
agent.reset_peak()  # VmHWM starts again from here
last_sample = query("SELECT COALESCE(MAX(id), 0) FROM system_metrics")[0][0]

creator = KeyCreator(port, "reset", every=0.2)
creator.start()
cpu_start = agent.cpu_seconds()
peak_anon = 0.0
first_batch = None
deadline = time.time() + 3 * 3600  # a 10M reset spans several roll-ups
done = None
while time.time() < deadline:
    peak_anon = max(peak_anon, status()["RssAnon"])
    if first_batch is None and progress():
        first_batch = time.time()
    done = find_log("Traffic reset for new month")
    if done:
        break
    time.sleep(0.1)
if not done:
    sys.exit("no reset line within three hours")
time.sleep(1)
creator.stop.set()
creator.join()
cpu_used = agent.cpu_seconds() - cpu_start
mem = status()
samples = query("SELECT COUNT(*) FROM system_metrics WHERE id > ?", (last_sample,))[0][0]
load = subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()

reset_at, line = done
if first_batch is None:
    print(f"reset line: {line!r}, {reset_at - ready_at:.1f} s after start-up (no batch seen: the "
          "reset's window below is the whole run)")
    first_batch = ready_at + 1
else:
    print(f"reset line: {line!r}; first batch committed {first_batch - ready_at:.1f} s after "
          f"start-up, the last {reset_at - first_batch:.1f} s after the first")
print("key creations, whole run:  ", summary(creator.waits, len(creator.failures)))
during = [w for w, t in zip(creator.waits, creator.ends) if first_batch - 1 <= t <= reset_at]
refused = sum(1 for t in creator.failed_at if first_batch - 1 <= t <= reset_at)
print("key creations, the reset's:", summary(during, refused))
for failure in creator.failures[:5]:
    print("  failure:", failure)
print(f"agent peak RSS after start-up (VmHWM): {mem['VmHWM']:.1f} MB; RssAnon peak {peak_anon:.1f} "
      f"MB (sampled every 0.1 s); now RssAnon {mem['RssAnon']:.1f}, RssFile {mem['RssFile']:.1f}, "
      f"RssShmem {mem['RssShmem']:.1f} MB; start-up's VmHWM {start_mem['VmHWM']:.1f} MB")
print(f"agent CPU time from start-up's end to the reset line: {cpu_used:.1f} s")
print(f"metrics samples stored meanwhile: {samples}")

expected = json.load(open("/tmp/bench/expected.json"))
got = {f"{u} {m}": b for u, m, b in query(
    "SELECT uuid, year_month, bytes FROM traffic_monthly WHERE year_month < ?", (MONTH,))}
wrong = sorted(k for k in expected.keys() | got.keys() if expected.get(k) != got.get(k))
left = query("SELECT COUNT(*) FROM traffic WHERE timestamp < ?", (START_TEXT,))[0][0]
new_month = query("SELECT COUNT(*), COALESCE(SUM(bytes), 0) FROM traffic_monthly WHERE year_month = ?",
                  (MONTH,))[0]
stayed = query("SELECT COUNT(*) FROM traffic WHERE timestamp >= ?", (START_TEXT,))[0][0]
totals = query("SELECT (SELECT COALESCE(SUM(bytes), 0) FROM traffic_keys) = "
               "(SELECT COALESCE(SUM(bytes), 0) FROM traffic WHERE uuid IS NOT NULL AND domain IS "
               "NOT NULL)")[0][0]
print(f"bytes in their month: {len(expected) - len(wrong)} of {len(expected)} key-months exact "
      f"({sum(expected.values())} bytes); ended rows left {left}; new month's monthly rows "
      f"{new_month[0]}; new month's raw rows {stayed} (1,000 made); totals = rows: {bool(totals)}")
for key in wrong[:5]:
    print("  wrong:", key, expected.get(key), got.get(key))
for _, _, _, text in log_lines():
    if ("failed" in text.lower() or "locked" in text.lower()) and "Log stream" not in text:
        print("  agent:", text)
print("load after:", load)
PY
