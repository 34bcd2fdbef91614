"""The store as the agent makes a new one, filled with traffic rows before the agent first opens
it: shared by bench/daily_cleanup_fill.py and bench/month_reset_fill.py."""

import os
import re
import sqlite3
import time

# The agent's own statement of the table, so that the store is the one the agent would make.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "database",
                       "schema.cpp")) as schema:
    TRAFFIC = re.search(r"CREATE TABLE IF NOT EXISTS traffic \(.*?\n\);", schema.read(), re.S).group(0)
KEYS = ["%08x-1b2c-4d5e-8f90-%012x" % (k, k * 7919) for k in range(2000)]
DOMAINS = ["host%d.%s" % (d, ("example.com", "googlevideo.com", "example.net", "cdn.example.org")[d % 4])
           for d in range(500)]
INSERT = "INSERT INTO traffic (uuid, domain, bytes, timestamp) VALUES (?, ?, ?, ?)"


def stamp(epoch):
    """The store's text of a time (UTC: the benches run in it)."""
    return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(epoch))


def new_store(path):
    """A new file as the agent makes one (incremental auto-vacuum, WAL) with the agent's `traffic`
    table; the agent adds the other tables when it starts."""
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA auto_vacuum=INCREMENTAL")
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=OFF")
    db.execute("PRAGMA cache_size=-262144")
    db.executescript(TRAFFIC)
    return db


def fill(db, *batches):
    """Each batch of rows in turn, in one transaction, as a node writes them."""
    db.execute("BEGIN")
    for rows in batches:
        db.executemany(INSERT, rows)
    db.execute("COMMIT")


def finish(db, indexes):
    """The indexes, built after the rows, then the log folded into the file."""
    db.executescript(indexes)
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()
