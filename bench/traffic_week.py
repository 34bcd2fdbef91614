"""A store holding a busy node's week of traffic, for the statistics benchmark.

Run: python3 bench/traffic_week.py [--rows 10000000] [--unmerged | --merged | --pushed | --mixed]
                                   [--open-with build/bench/startup_progress_bench] [--seed 1]
                                   [--max-age 60] [--cache /var/tmp/tarvo-traffic-week]

Writes an SQLite file with the agent's tables as today's build creates them (the schema below is
a copy, on purpose: a build that keeps more, such as summary tables, must derive it from these
rows at its first start), holding:
- 10,000 active keys in `users`, each with its router in `routers`;
- a week of polls, one every 120 s (5,040), the last one now; all rows of a poll share its UTC
  time text. `--rows` observations in all (one connection's bytes in one poll), spread over the
  polls with a daily swing. Keys have log-normal weights, scaled so that the busiest key has 1% of
  the observations; a key that shows up in a poll opens a few connections, mostly to its few
  favourite domains, as a browser does. Bytes are log-normal (video larger);
- 2,000 domains with skewed weights: one in ten of the video service, some bare IPv4 addresses,
  and the empty domain;
- one `traffic_monthly` row per key for the current (local) month.

Layouts, each a shape of rows that a node's store holds; all draw the same observations for the
same seed and size:
- `--unmerged` (the default): one row per observation and no totals, as an older agent left its
  store before the upgrade; the agent's next start builds the totals.
- `--merged`: one row per poll, key and domain with the bytes summed and `row_count` (a column this
  script adds when missing) holding the number of observations, as today's poller writes them.
- `--pushed`: one row per observation as POST /api/stats/push writes them, into a store that
  today's agent made (its schema and the triggers that keep the totals, which fire on every row).
- `--mixed`: the first four days as `--unmerged`; then the agent's start on it (the upgrade); then
  the last three days as the agent writes them after it, through the triggers: merged poll rows,
  and every tenth poll's observations pushed one row each instead.
`--pushed` and `--mixed` need `--open-with`: a program that opens the store at the path given as
the agent's start does (build/bench/startup_progress_bench, run with --no-notifier).

The result is cached under --cache by layout, size and seed, with a JSON file beside it (the
week's end, counts, the busiest and the median key). A cached store is reused while its week
ended at most --max-age minutes ago: the one-hour and 24-hour windows of the statistics only mean
something on fresh data, so an older one is made again. Prints the counts and bytes per
observation and per row, and last the line "store: PATH".
"""

import argparse
import datetime
import json
import math
import os
import random
import sqlite3
import subprocess
import sys
import time
import uuid

# Today's schema (src/database/schema.cpp with its column migration applied).
SCHEMA = """
CREATE TABLE users (uuid TEXT PRIMARY KEY, created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    expires_at DATETIME, is_active BOOLEAN DEFAULT 1, router_id TEXT, email TEXT,
    router_name TEXT);
CREATE TABLE routers (id TEXT PRIMARY KEY, name TEXT, last_seen DATETIME, last_ip TEXT,
    metadata TEXT);
CREATE TABLE traffic (id INTEGER PRIMARY KEY AUTOINCREMENT, uuid TEXT, domain TEXT,
    bytes INTEGER, timestamp DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (uuid) REFERENCES users(uuid));
CREATE TABLE traffic_monthly (uuid TEXT, year_month TEXT, bytes INTEGER DEFAULT 0,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP, PRIMARY KEY (uuid, year_month));
CREATE TABLE sync_queue (id INTEGER PRIMARY KEY AUTOINCREMENT, action TEXT, payload TEXT,
    status TEXT DEFAULT 'pending', attempts INTEGER DEFAULT 0,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP, processed_at DATETIME);
CREATE TABLE system_metrics (id INTEGER PRIMARY KEY AUTOINCREMENT,
    timestamp DATETIME DEFAULT CURRENT_TIMESTAMP, cpu_usage REAL, memory_usage REAL,
    rx_bandwidth REAL, tx_bandwidth REAL, active_connections INTEGER, active_users INTEGER);
CREATE TABLE system_metrics_5min (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp DATETIME,
    cpu_usage_avg REAL, cpu_usage_max REAL, memory_usage_avg REAL, memory_usage_max REAL,
    rx_bandwidth_avg REAL, rx_bandwidth_max REAL, tx_bandwidth_avg REAL, tx_bandwidth_max REAL,
    active_connections_avg INTEGER, active_connections_max INTEGER, active_users_avg INTEGER,
    active_users_max INTEGER, UNIQUE(timestamp));
CREATE TABLE system_metrics_hourly (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp DATETIME,
    cpu_usage_avg REAL, cpu_usage_max REAL, memory_usage_avg REAL, memory_usage_max REAL,
    rx_bandwidth_avg REAL, rx_bandwidth_max REAL, tx_bandwidth_avg REAL, tx_bandwidth_max REAL,
    active_connections_avg INTEGER, active_connections_max INTEGER, active_users_avg INTEGER,
    active_users_max INTEGER, UNIQUE(timestamp));
CREATE TABLE poll_state (id INTEGER PRIMARY KEY CHECK (id = 1), connections BLOB NOT NULL,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP);
CREATE INDEX idx_traffic_uuid ON traffic(uuid);
CREATE INDEX idx_traffic_domain ON traffic(domain);
CREATE INDEX idx_traffic_timestamp ON traffic(timestamp);
CREATE INDEX idx_traffic_monthly_month ON traffic_monthly(year_month);
CREATE INDEX idx_sync_status ON sync_queue(status);
CREATE INDEX idx_metrics_timestamp ON system_metrics(timestamp);
CREATE INDEX idx_metrics_5min_timestamp ON system_metrics_5min(timestamp);
CREATE INDEX idx_metrics_hourly_timestamp ON system_metrics_hourly(timestamp);
"""

KEYS = 10_000
DOMAINS = 2_000
POLLS = 5_040  # a week of 120 s polls
POLL_SECONDS = 120
BUSIEST_SHARE = 0.01
FORMAT_VERSION = 1  # part of the cache name: bump when the data drawn changes


def store_time(moment):
    return moment.strftime("%Y-%m-%d %H:%M:%S")


def key_weights(rng):
    """Log-normal weights, the largest then set to BUSIEST_SHARE of the sum."""
    weights = [rng.lognormvariate(0, 1.5) for _ in range(KEYS)]
    top = max(range(KEYS), key=weights.__getitem__)
    others = sum(weights) - weights[top]
    weights[top] = others * BUSIEST_SHARE / (1 - BUSIEST_SHARE)
    return weights


def domain_names(rng):
    """2,000 names: 200 of the video service, 60 bare IPv4 addresses, the empty domain, and
    host names of other services."""
    video = ["youtube.com", "www.youtube.com", "m.youtube.com", "i.ytimg.com", "youtu.be"]
    letters = "abcdefghijklmnopqrstuvwxyz"
    while len(video) < DOMAINS // 10:
        code = "".join(rng.choice(letters) for _ in range(4))
        video.append(f"rr{rng.randint(1, 8)}---sn-{code}{rng.randint(1, 9)}n.googlevideo.com")
    addresses = [f"{rng.choice((142, 151, 172, 185, 203))}.{rng.randint(0, 255)}."
                 f"{rng.randint(0, 255)}.{rng.randint(1, 254)}" for _ in range(60)]
    subs = ["www", "api", "cdn", "static", "img", "edge", "m", "app", "gateway", "mail"]
    tlds = ["com", "net", "org", "io", "ru", "de"]
    others = []
    while len(video) + len(addresses) + 1 + len(others) < DOMAINS:
        others.append(f"{rng.choice(subs)}.service{len(others)}.{rng.choice(tlds)}")
    names = video + addresses + [""] + others
    return names, set(video)


def draw_observations(rows, seed, end):
    """Yields (poll time text, [(key index, domain index, bytes), ...]) for every poll, oldest
    first, `rows` observations in all."""
    rng = random.Random(seed)
    keys = key_weights(rng)
    names, video = domain_names(rng)
    domain_weights = [rng.lognormvariate(0, 2.0) for _ in names]
    domain_cum = list(_cumulative(domain_weights))
    key_cum = list(_cumulative(keys))
    # Each key's few favourites, the first the most visited.
    favourites = []
    for _ in range(KEYS):
        count = rng.randint(2, 8)
        favourites.append(rng.choices(range(len(names)), cum_weights=domain_cum, k=count))
    is_video = [name in video for name in names]

    # Observations per poll: a daily swing around the mean, rounded so they add up to `rows`.
    swing = [1 + 0.5 * math.sin(2 * math.pi * (i * POLL_SECONDS) / 86400) for i in range(POLLS)]
    scale = rows / sum(swing)
    counts, total, made = [], 0.0, 0
    for s in swing:
        total += s * scale
        n = int(round(total)) - made
        counts.append(n)
        made += n

    first = end - datetime.timedelta(seconds=POLL_SECONDS * (POLLS - 1))
    lognorm, rand, choices = rng.lognormvariate, rng.random, rng.choices
    for poll, wanted in enumerate(counts):
        at = store_time(first + datetime.timedelta(seconds=POLL_SECONDS * poll))
        observations = []
        while len(observations) < wanted:
            key = choices(range(KEYS), cum_weights=key_cum)[0]
            liked = favourites[key]
            connections = min(1 + int(-math.log(1 - rand()) * 2.5), wanted - len(observations))
            for _ in range(connections):
                if rand() < 0.85:
                    # Mostly the first favourites: the index of a quadratic draw.
                    domain = liked[int(len(liked) * rand() * rand())]
                else:
                    domain = choices(range(len(names)), cum_weights=domain_cum)[0]
                size = int(lognorm(9.5, 2.0)) + 1
                if is_video[domain]:
                    size *= 8
                observations.append((key, domain, size))
        yield at, observations, names


def _cumulative(weights):
    total = 0.0
    for w in weights:
        total += w
        yield total


def key_uuids(seed):
    rng = random.Random(seed * 7919 + 17)
    return [str(uuid.UUID(int=rng.getrandbits(128), version=4)) for _ in range(KEYS)]


def open_as_agent(path, open_with):
    """Opens the store at path as the agent's start does: today's schema, totals and triggers."""
    subprocess.run([open_with, path, "--no-notifier"], check=True, stdout=subprocess.DEVNULL)


def connect(path):
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA synchronous=OFF")
    db.execute("PRAGMA cache_size=-1000000")  # 1 GB: the index inserts stay in memory
    return db


def fill(path, rows, layout, seed, end, open_with):
    merged = layout == "merged"
    if layout == "pushed":
        open_as_agent(path, open_with)  # a new, empty store of today's agent
    db = connect(path)
    if layout != "pushed":
        db.execute("PRAGMA journal_mode=OFF")
        db.executescript(SCHEMA)
    if merged:
        columns = {row[1] for row in db.execute("PRAGMA table_info(traffic)")}
        if "row_count" not in columns:
            db.execute("ALTER TABLE traffic ADD COLUMN row_count INTEGER NOT NULL DEFAULT 1")
    upgrade_at = store_time(end - datetime.timedelta(days=3))  # --mixed: the older agent's end
    upgraded = False

    uuids = key_uuids(seed)
    end_text = store_time(end)
    expires = store_time(end + datetime.timedelta(days=365))
    created = store_time(end - datetime.timedelta(days=60))
    db.execute("BEGIN")
    db.executemany(
        "INSERT INTO users (uuid, created_at, expires_at, is_active, router_id, email, router_name)"
        " VALUES (?, ?, ?, 1, ?, ?, ?)",
        [(u, created, expires, f"rt-{i:05d}", f"user{i:05d}@example.com", f"r{i:05d}")
         for i, u in enumerate(uuids)])
    db.executemany(
        "INSERT INTO routers (id, name, last_seen, last_ip, metadata) VALUES (?, ?, ?, ?, '{}')",
        [(f"rt-{i:05d}", f"Router {i:05d}", end_text, f"198.51.100.{i % 250 + 1}")
         for i in range(KEYS)])
    db.execute("COMMIT")

    observed = [0] * KEYS
    week_bytes = [0] * KEYS
    stored = 0
    db.execute("BEGIN")
    for poll, (at, observations, names) in enumerate(draw_observations(rows, seed, end)):
        for key, _, size in observations:
            observed[key] += 1
            week_bytes[key] += size
        if layout == "mixed" and not upgraded and at >= upgrade_at:
            db.execute("COMMIT")
            db.close()
            open_as_agent(path, open_with)
            db = connect(path)
            db.execute("BEGIN")
            upgraded = True
        if merged or (upgraded and poll % 10 != 0):
            groups = {}
            for key, domain, size in observations:
                group = groups.get((key, domain))
                if group is None:
                    groups[(key, domain)] = [size, 1]
                else:
                    group[0] += size
                    group[1] += 1
            batch = [(uuids[k], names[d], g[0], at, g[1]) for (k, d), g in groups.items()]
            db.executemany("INSERT INTO traffic (uuid, domain, bytes, timestamp, row_count)"
                           " VALUES (?, ?, ?, ?, ?)", batch)
        else:
            batch = [(uuids[k], names[d], size, at) for k, d, size in observations]
            db.executemany("INSERT INTO traffic (uuid, domain, bytes, timestamp)"
                           " VALUES (?, ?, ?, ?)", batch)
        stored += len(batch)
        if poll % 100 == 99:
            db.execute("COMMIT")
            db.execute("BEGIN")
    # The month so far before this week: about as much again as the week, already folded.
    month = time.strftime("%Y-%m", time.localtime(end.timestamp()))
    db.executemany(
        "INSERT INTO traffic_monthly (uuid, year_month, bytes, updated_at) VALUES (?, ?, ?, ?)",
        [(u, month, week_bytes[i] * 9 // 10 + 1, end_text) for i, u in enumerate(uuids)])
    db.execute("COMMIT")
    db.execute("PRAGMA journal_mode=WAL")  # the agent's journal, kept in the file's header
    db.close()

    ranked = sorted(range(KEYS), key=observed.__getitem__)
    return {
        "format": FORMAT_VERSION,
        "layout": layout,
        "seed": seed,
        "week_end_utc": end_text,
        "week_end_epoch": int(end.timestamp()),
        "month": month,
        "observations": sum(observed),
        "rows": stored,
        "keys": KEYS,
        "busiest_key": uuids[ranked[-1]],
        "busiest_key_observations": observed[ranked[-1]],
        "median_key": uuids[ranked[KEYS // 2]],
        "median_key_observations": observed[ranked[KEYS // 2]],
    }


def store_bytes(path):
    return sum(os.path.getsize(path + suffix) for suffix in ("", "-wal")
               if os.path.exists(path + suffix))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    layout = parser.add_mutually_exclusive_group()
    layout.add_argument("--unmerged", action="store_true", help="one row per observation")
    layout.add_argument("--merged", action="store_true",
                        help="one row per poll, key and domain, with row_count")
    layout.add_argument("--pushed", action="store_true",
                        help="one row per observation, written through today's triggers")
    layout.add_argument("--mixed", action="store_true",
                        help="four days unmerged, the upgrade, three days merged and pushed")
    parser.add_argument("--open-with", help="opens a store as the agent does (--pushed, --mixed)")
    parser.add_argument("--rows", type=int, default=10_000_000, help="observations")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--max-age", type=float, default=60,
                        help="minutes a cached week may have ended ago")
    parser.add_argument("--cache", default="/var/tmp/tarvo-traffic-week")
    args = parser.parse_args()
    if args.rows < POLLS:
        sys.exit(f"--rows must be at least {POLLS} (one observation a poll)")

    layout_name = next((name for name in ("merged", "pushed", "mixed") if getattr(args, name)),
                       "unmerged")
    if layout_name in ("pushed", "mixed") and not args.open_with:
        sys.exit(f"--{layout_name} needs --open-with")
    os.makedirs(args.cache, exist_ok=True)
    path = os.path.join(args.cache, f"{layout_name}-{args.rows}-s{args.seed}-v{FORMAT_VERSION}.db")
    meta_path = path + ".json"
    meta = None
    if os.path.exists(path) and os.path.exists(meta_path):
        with open(meta_path) as f:
            meta = json.load(f)
        age = (time.time() - meta["week_end_epoch"]) / 60
        if age > args.max_age:
            print(f"cached store's week ended {age:.0f} min ago (over {args.max_age:g}): "
                  "making it again")
            meta = None
        else:
            print(f"cached store, its week ended {age:.0f} min ago")
    if meta is None:
        end = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        partial = path + ".partial"
        for suffix in ("", "-wal", "-shm", "-journal"):
            if os.path.exists(partial + suffix):
                os.remove(partial + suffix)
        started = time.monotonic()
        meta = fill(partial, args.rows, layout_name, args.seed, end, args.open_with)
        meta["generated_seconds"] = round(time.monotonic() - started, 1)
        for suffix in ("-wal", "-shm"):
            if os.path.exists(path + suffix):
                os.remove(path + suffix)
        os.replace(partial, path)
        with open(meta_path, "w") as f:
            json.dump(meta, f, indent=1)
        print(f"made in {meta['generated_seconds']} s")

    size = store_bytes(path)
    print(f"layout {meta['layout']}: {meta['observations']} observations, {meta['rows']} rows, "
          f"{meta['keys']} keys; week ending {meta['week_end_utc']} UTC")
    print(f"busiest key {meta['busiest_key']} ({meta['busiest_key_observations']} observations, "
          f"{100 * meta['busiest_key_observations'] / meta['observations']:.2f}%), median key "
          f"{meta['median_key']} ({meta['median_key_observations']})")
    print(f"file {size} bytes: {size / meta['observations']:.1f} bytes per observation, "
          f"{size / meta['rows']:.1f} bytes per row")
    print(f"store: {path}")


if __name__ == "__main__":
    main()
