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
import sys
import time

from traffic_fill import DOMAINS, KEYS, fill, finish, new_store, stamp


def rows(count, start, end, rng, expected):
    step = (end - start) / count
    for i in range(count):
        text = stamp(start + i * step)
        uuid = "" if i % 500 == 499 else KEYS[rng.randrange(len(KEYS))]
        size = rng.randrange(1, 5_000_000)
        if expected is not None and uuid:
            key = uuid + " " + text[:7]
            expected[key] = expected.get(key, 0) + size
        yield (uuid, DOMAINS[rng.randrange(len(DOMAINS))], size, text)


def main():
    path, total, month_start, expected_path = (sys.argv[1], int(sys.argv[2]), float(sys.argv[3]),
                                               sys.argv[4])
    rng = random.Random(42)
    expected = {}
    db = new_store(path)
    started = time.monotonic()
    fill(db, rows(total, month_start - 7 * 86400, month_start - 1, rng, expected),
         rows(1000, month_start, month_start + 120, rng, None))
    finish(db, "CREATE INDEX IF NOT EXISTS idx_traffic_timestamp ON traffic(timestamp);")
    with open(expected_path, "w") as f:
        json.dump(expected, f)
    print("filled %d rows of the ended month's last week and 1,000 of the new month in %.0f s" %
          (total, time.monotonic() - started))


if __name__ == "__main__":
    main()
