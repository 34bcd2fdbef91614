#include "database/schema.h"

#include <sqlite3.h>

#include <array>
#include <cstdint>

#include "common/logging.h"
#include "database/checkpointer.h"
#include "database/poll_state.h"
#include "database/startup_progress.h"
#include "database/store.h"
#include "database/traffic_summary.h"

namespace tarvo {
namespace {

constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS users (
    uuid TEXT PRIMARY KEY,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    expires_at DATETIME,
    is_active BOOLEAN DEFAULT 1,
    router_id TEXT,
    email TEXT
);

CREATE TABLE IF NOT EXISTS routers (
    id TEXT PRIMARY KEY,
    name TEXT,
    last_seen DATETIME,
    last_ip TEXT,
    metadata TEXT
);

CREATE TABLE IF NOT EXISTS traffic (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    uuid TEXT,
    domain TEXT,
    bytes INTEGER,
    timestamp DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (uuid) REFERENCES users(uuid)
);

CREATE TABLE IF NOT EXISTS traffic_monthly (
    uuid TEXT,
    year_month TEXT,
    bytes INTEGER DEFAULT 0,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (uuid, year_month)
);

CREATE TABLE IF NOT EXISTS sync_queue (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    action TEXT,
    payload TEXT,
    status TEXT DEFAULT 'pending',
    attempts INTEGER DEFAULT 0,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    processed_at DATETIME
);

CREATE TABLE IF NOT EXISTS system_metrics (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    timestamp DATETIME DEFAULT CURRENT_TIMESTAMP,
    cpu_usage REAL,
    memory_usage REAL,
    rx_bandwidth REAL,
    tx_bandwidth REAL,
    active_connections INTEGER,
    active_users INTEGER
);

CREATE TABLE IF NOT EXISTS system_metrics_5min (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    timestamp DATETIME,
    cpu_usage_avg REAL,
    cpu_usage_max REAL,
    memory_usage_avg REAL,
    memory_usage_max REAL,
    rx_bandwidth_avg REAL,
    rx_bandwidth_max REAL,
    tx_bandwidth_avg REAL,
    tx_bandwidth_max REAL,
    active_connections_avg INTEGER,
    active_connections_max INTEGER,
    active_users_avg INTEGER,
    active_users_max INTEGER,
    UNIQUE(timestamp)
);

CREATE TABLE IF NOT EXISTS system_metrics_hourly (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    timestamp DATETIME,
    cpu_usage_avg REAL,
    cpu_usage_max REAL,
    memory_usage_avg REAL,
    memory_usage_max REAL,
    rx_bandwidth_avg REAL,
    rx_bandwidth_max REAL,
    tx_bandwidth_avg REAL,
    tx_bandwidth_max REAL,
    active_connections_avg INTEGER,
    active_connections_max INTEGER,
    active_users_avg INTEGER,
    active_users_max INTEGER,
    UNIQUE(timestamp)
);

-- The poller's memory of live connections, written in the same transaction as the poll's
-- traffic rows, so that a restart neither counts a connection again nor loses its key: one row
-- per connection, and here the poll that wrote them (poll_time, microseconds since the epoch;
-- the time of the rows without their own). `connections` held the whole cache as one record in
-- earlier versions; it is empty once converted.
CREATE TABLE IF NOT EXISTS poll_state (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    connections BLOB NOT NULL,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    poll_time INTEGER
);

CREATE TABLE IF NOT EXISTS poll_connections (
    id TEXT PRIMARY KEY,
    uuid TEXT NOT NULL,
    last_bytes INTEGER NOT NULL,
    last_update INTEGER
) WITHOUT ROWID;

-- A month's reset under way: it moves the ended month's rows in batches, each committed with
-- this row, so that a restart goes on where it stopped. Removed with the reset's last batch.
CREATE TABLE IF NOT EXISTS traffic_reset_progress (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    year_month TEXT NOT NULL,
    moved_rows INTEGER NOT NULL DEFAULT 0,
    batches INTEGER NOT NULL DEFAULT 0,
    started_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX IF NOT EXISTS idx_traffic_timestamp ON traffic(timestamp);
CREATE INDEX IF NOT EXISTS idx_traffic_monthly_month ON traffic_monthly(year_month);
CREATE INDEX IF NOT EXISTS idx_sync_status ON sync_queue(status);
CREATE INDEX IF NOT EXISTS idx_metrics_timestamp ON system_metrics(timestamp);
CREATE INDEX IF NOT EXISTS idx_metrics_5min_timestamp ON system_metrics_5min(timestamp);
CREATE INDEX IF NOT EXISTS idx_metrics_hourly_timestamp ON system_metrics_hourly(timestamp);
)sql";

// Columns added after a table's first release, applied in order on every start: each runs only
// while its table lacks the column, so a store that has it is left alone.
struct ColumnMigration {
  std::string_view table;
  std::string_view column;
  std::string_view statement;
};
constexpr std::array<ColumnMigration, 3> kMigrations = {{
    {"users", "router_name", "ALTER TABLE users ADD COLUMN router_name TEXT"},
    // How many observations of one poll a row stands for: a poll stores one row per key and
    // domain. Rows written before it (and by older agents) stand for one.
    {"traffic", "row_count", "ALTER TABLE traffic ADD COLUMN row_count INTEGER NOT NULL DEFAULT 1"},
    {"poll_state", "poll_time", "ALTER TABLE poll_state ADD COLUMN poll_time INTEGER"},
}};

// Whether `table` has `column`; an error when the table cannot be read.
Result<bool> hasColumn(Connection& connection, std::string_view table, std::string_view column) {
  auto statement = connection.prepare("SELECT 1 FROM pragma_table_info(?) WHERE name = ?");
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, table).bind(2, column);
  return statement->step();
}

// PRAGMA auto_vacuum's answers.
constexpr std::int64_t kAutoVacuumNone = 0;
constexpr std::int64_t kAutoVacuumIncremental = 2;

// The file's own setting (one set on the connection but not yet applied by a VACUUM is not seen).
Result<std::int64_t> autoVacuumMode(Connection& connection) {
  auto statement = connection.prepare("PRAGMA auto_vacuum");
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail("no auto_vacuum setting");
  return statement->columnInt(0);
}

}  // namespace

std::string_view schemaScript() { return kSchema; }

void migrate(Connection& connection, StartupProgress* progress) {
  for (const ColumnMigration& migration : kMigrations) {
    auto present = hasColumn(connection, migration.table, migration.column);
    if (present && *present) continue;
    // A column that could not be looked for is added anyway: the statement's own error, if
    // any, says more than the look-up's.
    if (auto done = connection.exec(migration.statement); !done) {
      logf("Migration warning: {}", done.error().message);
    }
  }
  // After the columns: the conversion writes poll_time.
  if (auto converted = convertPollStateRecord(connection); !converted) {
    logf("Migration warning: connection cache record not converted: {}",
         converted.error().message);
  }
  // Without them the statistics answer an error (never a wrong figure); the next start tries again.
  if (auto built = prepareTrafficSummaries(connection, progress); !built) {
    logf("Migration warning: traffic totals not built: {}", built.error().message);
  }
}

void convertToIncrementalVacuum(Connection& connection, StartupProgress* progress) {
  auto mode = autoVacuumMode(connection);
  if (!mode) {
    logf("Migration warning: {}", mode.error().message);
    return;
  }
  const std::int64_t current = *mode;
  if (current == kAutoVacuumIncremental) return;
  if (current != kAutoVacuumNone) {
    // FULL becomes INCREMENTAL without a rewrite.
    if (auto set = connection.exec("PRAGMA auto_vacuum=INCREMENTAL"); !set) {
      logf("Migration warning: {}", set.error().message);
    }
    return;
  }
  logLine(
      "Converting the database to incremental auto-vacuum (a one-time full compaction, this may "
      "take a few minutes)...");
  // One transaction: interrupted, the file stays as it was and the next start does it again.
  // The rewrite reads every page: through the memory map they would stay in the agent's RSS.
  UnmappedReads unmapped(connection);
  // The VACUUM sorts each index's keys and ends by copying the rebuilt file back, and the log's
  // copy below writes it all again: none of it runs a statement step.
  SilentStretch silent(progress);
  if (auto done = connection.exec("PRAGMA auto_vacuum=INCREMENTAL; VACUUM"); !done) {
    logf("Migration warning: {}", done.error().message);
    return;
  }
  // The rewrite went through the write-ahead log, which is now as large as the file: empty it.
  if (checkpointWhenFree(connection.handle(), SQLITE_CHECKPOINT_TRUNCATE) != SQLITE_OK) {
    logf("Migration warning: the write-ahead log was not emptied: {}",
         sqlite3_errmsg(connection.handle()));
  }
}

}  // namespace tarvo
