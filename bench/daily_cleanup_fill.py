"""Fills a new store with traffic rows for bench/daily_cleanup.sh, before the agent first opens it.

Run: python3 bench/daily_cleanup_fill.py DATABASE ROWS OLD_PERCENT NOW_EPOCH
Makes the file as the agent makes a new one (incremental auto-vacuum, WAL) with the agent's
`traffic` table and its three indexes; the agent adds the other tables when it starts. OLD_PERCENT
of the rows are stamped 200 to 300 days before NOW_EPOCH (past the six-month retention), the rest
within the 5 days before it (inside the roll-up's seven days, so its fold leaves them alone).
Rows go in time order, as a node writes them, in one transaction; the indexes are built after.
"""

import random
import sqlite3
import sys
import time

TRAFFIC = """
CREATE TABLE IF NOT EXISTS traffic (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    uuid TEXT,
    domain TEXT,
    bytes INTEGER,
    timestamp DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (uuid) REFERENCES users(uuid)
);
"""
INDEXES = """
CREATE INDEX IF NOT EXISTS idx_traffic_uuid ON traffic(uuid);
CREATE INDEX IF NOT EXISTS idx_traffic_domain ON traffic(domain);
CREATE INDEX IF NOT EXISTS idx_traffic_timestamp ON traffic(timestamp);
"""
KEYS = ["%08x-1b2c-4d5e-8f90-%012x" % (k, k * 7919) for k in range(2000)]
DOMAINS = ["host%d.%s" % (d, ("example.com", "googlevideo.com", "example.net", "cdn.example.org")[d % 4])
           for d in range(500)]


def rows(count, start, end, rng):
    step = (end - start) / count
    for i in range(count):
        stamp = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(start + i * step))
        yield (KEYS[rng.randrange(len(KEYS))], DOMAINS[rng.randrange(len(DOMAINS))],
               rng.randrange(1, 5_000_000), stamp)


def main():
    path, total, old_percent, now = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
    old = total * old_percent // 100
    rng = random.Random(42)
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA auto_vacuum=INCREMENTAL")
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=OFF")
    db.execute("PRAGMA cache_size=-262144")
    db.executescript(TRAFFIC)
    started = time.monotonic()
    db.execute("BEGIN")
    insert = "INSERT INTO traffic (uuid, domain, bytes, timestamp) VALUES (?, ?, ?, ?)"
    db.executemany(insert, rows(old, now - 300 * 86400, now - 200 * 86400, rng))
    db.executemany(insert, rows(total - old, now - 5 * 86400, now - 60, rng))
    db.execute("COMMIT")
    db.executescript(INDEXES)
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()
    print("filled %d traffic rows (%d past six months) in %.0f s" %
          (total, old, time.monotonic() - started))


if __name__ == "__main__":
    main()
