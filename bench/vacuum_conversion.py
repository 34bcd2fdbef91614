"""How long the one-time conversion to incremental auto-vacuum takes, per million traffic rows.

Run: python3 bench/vacuum_conversion.py DIRECTORY [ROWS ...]   (ROWS default: 1000000 2000000)
For each size, builds a store as an agent of 2.0.2 or earlier left it (auto_vacuum NONE, WAL, the
traffic table and its three indexes, rows of the last week) in DIRECTORY, then runs the statements
the agent runs once at its first start after the upgrade ("PRAGMA auto_vacuum=INCREMENTAL;
VACUUM", then a truncating checkpoint) through the same system SQLite library, and prints the
wall and CPU time. DIRECTORY decides the disk: a tmpfs gives the memory-backed figure.
"""

import os
import random
import sqlite3
import sys
import time

from daily_cleanup_fill import INDEXES, TRAFFIC, rows


def build(path, count):
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=OFF")
    db.executescript(TRAFFIC)
    now = time.time()
    db.execute("BEGIN")
    db.executemany("INSERT INTO traffic (uuid, domain, bytes, timestamp) VALUES (?, ?, ?, ?)",
                   rows(count, now - 7 * 86400, now, random.Random(1)))
    db.execute("COMMIT")
    db.executescript(INDEXES)
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()


def main():
    directory = sys.argv[1]
    sizes = [int(n) for n in sys.argv[2:]] or [1_000_000, 2_000_000]
    print("SQLite", sqlite3.sqlite_version)
    for count in sizes:
        path = os.path.join(directory, "conversion.db")
        build(path, count)
        size = os.path.getsize(path) / 1e6
        db = sqlite3.connect(path, isolation_level=None)
        db.execute("PRAGMA synchronous=NORMAL")
        wall, cpu = time.monotonic(), time.process_time()
        db.executescript("PRAGMA auto_vacuum=INCREMENTAL; VACUUM;")
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        wall, cpu = time.monotonic() - wall, time.process_time() - cpu
        mode = db.execute("PRAGMA auto_vacuum").fetchone()[0]
        db.close()
        print("%d rows, %.0f MB: conversion %.1f s wall, %.1f s CPU (%.1f s wall per million rows), "
              "auto_vacuum now %d" % (count, size, wall, cpu, wall * 1e6 / count, mode))
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(path + suffix):
                os.remove(path + suffix)


if __name__ == "__main__":
    main()
