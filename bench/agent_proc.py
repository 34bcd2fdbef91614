"""What the end-to-end benchmarks read of the running agent: its memory and CPU time from /proc,
and its log as bench/agent_sandbox.sh stamps it. Imported by the clients inside the namespace
(bench/prologue.sh puts this folder on PYTHONPATH)."""

import os
import threading
import time

TICKS = os.sysconf("SC_CLK_TCK")
LOG = "/tmp/bench/agent.log"


class Agent:
    def __init__(self, pid):
        self.pid = pid

    def status_kb(self, field):
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        raise RuntimeError(field + " not found")

    def memory(self, shmem_note=""):
        kb = self.status_kb
        return (f"RSS {kb('VmRSS') / 1024:.1f} MB (own RssAnon {kb('RssAnon') / 1024:.1f} MB, "
                f"RssFile {kb('RssFile') / 1024:.1f} MB, RssShmem {kb('RssShmem') / 1024:.1f} MB"
                f"{shmem_note})")

    def reset_peak(self):
        with open(f"/proc/{self.pid}/clear_refs", "w") as f:
            f.write("5")  # VmHWM back to the current RSS

    def cpu_ticks(self):
        """utime + stime of all threads, in clock ticks (fields 14 and 15, counted after the
        name, which may hold spaces)."""
        with open(f"/proc/{self.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])

    def cpu_seconds(self):
        return self.cpu_ticks() / TICKS

    def task_cpu_ns(self):
        """Each live thread's CPU time so far (schedstat's first field, ns), by thread id:
        finer than the ticks."""
        times = {}
        for task in os.listdir(f"/proc/{self.pid}/task"):
            try:
                with open(f"/proc/{self.pid}/task/{task}/schedstat") as f:
                    times[task] = int(f.read().split()[0])
            except FileNotFoundError:
                pass  # a thread that ended meanwhile
        return times

    def cpu_ns(self):
        return sum(self.task_cpu_ns().values())


class Samples:
    """RssAnon every millisecond with the time of each sample and, with threads, each thread's
    CPU time every 10 ms: VmHWM also counts the mapped database and libraries, not the agent's
    own memory alone."""

    def __init__(self, agent, threads=False):
        self.agent, self.threads = agent, threads

    def __enter__(self):
        self.anon, self.cpu, self.done = [], [], threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()
        return self

    def run(self):
        n = 0
        while not self.done.is_set():
            now = time.time()
            self.anon.append((now, self.agent.status_kb("RssAnon")))
            if self.threads and n % 10 == 0:
                self.cpu.append((now, self.agent.task_cpu_ns()))
            n += 1
            time.sleep(0.001)

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()

    def peak(self, start=float("-inf"), end=float("inf")):
        """The largest RssAnon sampled between start and end, in MB."""
        inside = [kb for t, kb in self.anon if start <= t <= end]
        return max(inside) / 1024 if inside else float("nan")

    def cpu_between(self, start, end):
        """All threads' CPU seconds between the samples around start and end, and the busiest
        thread's (the poller's: a poll runs on one thread)."""
        before = [tasks for t, tasks in self.cpu if t <= start]
        after = [tasks for t, tasks in self.cpu if t >= end]
        if not before or not after:
            return float("nan"), float("nan")
        grown = [ns - before[-1].get(task, 0) for task, ns in after[0].items()]
        return sum(grown) / 1e9, max(grown) / 1e9


def log_lines():
    """The agent's log lines as [arrival stamp, date, time, text]."""
    with open(LOG) as f:
        parts = (line.rstrip("\n").split(" ", 3) for line in f)
        return [p for p in parts if len(p) == 4]
