"""What SQLite alone needs for one large poll's traffic rows, without the agent.

Run: python3 bench/traffic_rows_sqlite.py [DIRECTORY]
Creates the store's traffic table with its three indexes (WAL, synchronous=NORMAL, the default
2 MB page cache, as the agent's connections have), then twice inserts 45,000 rows as
bench/poll_bench's snapshot yields them (10,000 keys, 5 domains), in key order, one row per
statement, in one transaction. Prints CPU and wall time of each round and the log's size.
The figure is a floor for the poll: the agent's own work comes on top.
"""

import os
import sqlite3
import sys
import tempfile
import time

SCHEMA = """
CREATE TABLE traffic (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    uuid TEXT,
    domain TEXT,
    bytes INTEGER,
    timestamp DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_traffic_uuid ON traffic(uuid);
CREATE INDEX idx_traffic_domain ON traffic(domain);
CREATE INDEX idx_traffic_timestamp ON traffic(timestamp);
"""
HOSTS = ["www.example.com", "rr3---sn-abc.googlevideo.com", "i.ytimg.com", "api.example.net",
         "cdn.example.org"]


def poll_rows(grown):
    rows = []
    for i in range(50000):
        if i % 10 == 9:  # the connections the stream does not place
            continue
        key = (i % 10000) * 10
        rows.append(("%08x-1b2c-4d5e-8f90-%012x" % (key, key * 7919), HOSTS[i % 5],
                     40000 + i + grown))
    rows.sort(key=lambda row: row[0])
    return rows


def main():
    directory = sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="traffic-rows-")
    path = os.path.join(directory, "traffic.db")
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=NORMAL")
    db.executescript(SCHEMA)
    print("SQLite", sqlite3.sqlite_version)
    for round_number, grown in enumerate((0, 700), 1):
        rows = poll_rows(grown)
        cpu, wall = time.process_time(), time.monotonic()
        db.execute("BEGIN IMMEDIATE")
        db.executemany("INSERT INTO traffic (uuid, domain, bytes) VALUES (?, ?, ?)", rows)
        db.execute("COMMIT")
        print("round %d: %d rows, %.3f s CPU, %.3f s wall, log %d kB" %
              (round_number, len(rows), time.process_time() - cpu, time.monotonic() - wall,
               os.path.getsize(path + "-wal") // 1024))
    db.close()
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)


if __name__ == "__main__":
    main()
