"""Fills a new store for bench/month_reset.sh, before the agent first opens it: the ended month's
last week of traffic rows, as a busy node leaves them at local midnight of the 1st.

Run: python3 bench/month_reset_fill.py DATABASE ROWS MONTH_START_EPOCH EXPECTED_JSON
Makes the file as the agent makes a new one (incremental auto-vacuum, WAL) with the agent's
`traffic` table and its time index; the agent adds the other tables (and builds the totals) when
it starts. ROWS rows are stamped over the 7 days before MONTH_START_EPOCH, in time order, as a
node writes them (2,000 keys, 500 domains, one row in 500 without a key), then 1,000 rows of the
new month's first two minutes, which the reset must leave. Writes each key's bytes per month of
the ended rows (the store's local month: the bench runs in UTC) to EXPECTED_JSON.
"""

import json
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
KEYS = ["%08x-1b2c-4d5e-8f90-%012x" % (k, k * 7919) for k in range(2000)]
DOMAINS = ["host%d.%s" % (d, ("example.com", "googlevideo.com", "example.net", "cdn.example.org")[d % 4])
           for d in range(500)]


def rows(count, start, end, rng, expected):
    step = (end - start) / count
    for i in range(count):
        at = start + i * step
        stamp = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(at))
        uuid = "" if i % 500 == 499 else KEYS[rng.randrange(len(KEYS))]
        size = rng.randrange(1, 5_000_000)
        if expected is not None and uuid:
            key = uuid + " " + stamp[:7]
            expected[key] = expected.get(key, 0) + size
        yield (uuid, DOMAINS[rng.randrange(len(DOMAINS))], size, stamp)


def main():
    path, total, month_start, expected_path = (sys.argv[1], int(sys.argv[2]), float(sys.argv[3]),
                                               sys.argv[4])
    rng = random.Random(42)
    expected = {}
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA auto_vacuum=INCREMENTAL")
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=OFF")
    db.execute("PRAGMA cache_size=-262144")
    db.executescript(TRAFFIC)
    started = time.monotonic()
    db.execute("BEGIN")
    insert = "INSERT INTO traffic (uuid, domain, bytes, timestamp) VALUES (?, ?, ?, ?)"
    db.executemany(insert, rows(total, month_start - 7 * 86400, month_start - 1, rng, expected))
    db.executemany(insert, rows(1000, month_start, month_start + 120, rng, None))
    db.execute("COMMIT")
    db.execute("CREATE INDEX IF NOT EXISTS idx_traffic_timestamp ON traffic(timestamp)")
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()
    with open(expected_path, "w") as f:
        json.dump(expected, f)
    print("filled %d rows of the ended month's last week and 1,000 of the new month in %.0f s" %
          (total, time.monotonic() - started))


if __name__ == "__main__":
    main()
