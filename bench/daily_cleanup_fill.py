"""Fills a new store with traffic rows for bench/daily_cleanup.sh, before the agent first opens it.

Run: python3 bench/daily_cleanup_fill.py DATABASE ROWS OLD_PERCENT NOW_EPOCH
Makes the file as the agent makes a new one (incremental auto-vacuum, WAL) with the agent's
`traffic` table and its three indexes; the agent adds the other tables when it starts. OLD_PERCENT
of the rows are stamped 200 to 300 days before NOW_EPOCH (past the six-month retention), the rest
within the 5 days before it (inside the roll-up's seven days, so its fold leaves them alone).
Rows go in time order, as a node writes them, in one transaction; the indexes are built after.
"""

import random
import sys
import time

from traffic_fill import DOMAINS, KEYS, fill, finish, new_store, stamp

INDEXES = """
CREATE INDEX IF NOT EXISTS idx_traffic_uuid ON traffic(uuid);
CREATE INDEX IF NOT EXISTS idx_traffic_domain ON traffic(domain);
CREATE INDEX IF NOT EXISTS idx_traffic_timestamp ON traffic(timestamp);
"""


def rows(count, start, end, rng):
    step = (end - start) / count
    for i in range(count):
        yield (KEYS[rng.randrange(len(KEYS))], DOMAINS[rng.randrange(len(DOMAINS))],
               rng.randrange(1, 5_000_000), stamp(start + i * step))


def main():
    path, total, old_percent, now = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
    old = total * old_percent // 100
    rng = random.Random(42)
    db = new_store(path)
    started = time.monotonic()
    fill(db, rows(old, now - 300 * 86400, now - 200 * 86400, rng),
         rows(total - old, now - 5 * 86400, now - 60, rng))
    finish(db, INDEXES)
    print("filled %d traffic rows (%d past six months) in %.0f s" %
          (total, old, time.monotonic() - started))


if __name__ == "__main__":
    main()
