#include "database/traffic_summary.h"

#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/logging.h"
#include "database/checkpointer.h"
#include "database/startup_progress.h"
#include "database/traffic_summary_sql.h"

namespace tarvo {
namespace {

using summary_sql::blockOf;
using summary_sql::concat;
using summary_sql::hourOf;

// Raised when the layout of the totals changes: the next start builds them again.
constexpr std::int64_t kLayout = 1;

// The primary keys are also the conflict targets of the upserts below, so the two must change
// together. The CHECK holds the state table to a single row, which is why its readers and writers
// name id 1.
constexpr std::string_view kTables = R"sql(
CREATE TABLE IF NOT EXISTS traffic_keys (
    uuid TEXT NOT NULL PRIMARY KEY,
    bytes INTEGER NOT NULL,
    rows INTEGER NOT NULL,
    last_seen TEXT NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS traffic_key_domains (
    uuid TEXT NOT NULL,
    domain TEXT NOT NULL,
    bytes INTEGER NOT NULL,
    requests INTEGER NOT NULL,
    rows INTEGER NOT NULL,
    last_seen TEXT NOT NULL,
    PRIMARY KEY (uuid, domain)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS traffic_domains (
    domain TEXT NOT NULL PRIMARY KEY,
    bytes INTEGER NOT NULL,
    rows INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS traffic_key_hours (
    hour TEXT NOT NULL,
    uuid TEXT NOT NULL,
    bytes INTEGER NOT NULL,
    rows INTEGER NOT NULL,
    PRIMARY KEY (hour, uuid)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS traffic_key_blocks (
    block TEXT NOT NULL,
    uuid TEXT NOT NULL,
    bytes INTEGER NOT NULL,
    rows INTEGER NOT NULL,
    PRIMARY KEY (block, uuid)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS traffic_summary_state (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    layout INTEGER NOT NULL,
    deferred INTEGER NOT NULL DEFAULT 0
);
)sql";

// What each table does with a row added: the same clauses for the triggers and the agent's writes.
constexpr std::string_view kKeyInsert =
    "INSERT INTO traffic_keys (uuid, bytes, rows, last_seen) ";
// Bare column names mean the stored total and excluded the row being added. Times compare as text,
// so a row that arrives late with an older time adds its bytes but does not move last_seen back.
constexpr std::string_view kKeyConflict =
    " ON CONFLICT (uuid) DO UPDATE SET bytes = bytes + excluded.bytes, rows = rows + "
    "excluded.rows, last_seen = CASE WHEN excluded.last_seen > last_seen THEN excluded.last_seen "
    "ELSE last_seen END";
constexpr std::string_view kKeyDomainInsert =
    "INSERT INTO traffic_key_domains (uuid, domain, bytes, requests, rows, last_seen) ";
// A raw row standing for 5 observations adds 5 to requests but 1 to rows; rows is what decides
// when a total is empty.
constexpr std::string_view kKeyDomainConflict =
    " ON CONFLICT (uuid, domain) DO UPDATE SET bytes = bytes + excluded.bytes, requests = "
    "requests + excluded.requests, rows = rows + excluded.rows, last_seen = CASE WHEN "
    "excluded.last_seen > last_seen THEN excluded.last_seen ELSE last_seen END";
constexpr std::string_view kDomainInsert = "INSERT INTO traffic_domains (domain, bytes, rows) ";
constexpr std::string_view kDomainConflict =
    " ON CONFLICT (domain) DO UPDATE SET bytes = bytes + excluded.bytes, rows = rows + "
    "excluded.rows";
constexpr std::string_view kHourInsert = "INSERT INTO traffic_key_hours (hour, uuid, bytes, rows) ";
constexpr std::string_view kBlockInsert =
    "INSERT INTO traffic_key_blocks (block, uuid, bytes, rows) ";
constexpr std::string_view kBlockConflict =
    " ON CONFLICT (block, uuid) DO UPDATE SET bytes = bytes + excluded.bytes, rows = rows + "
    "excluded.rows";
constexpr std::string_view kHourConflict =
    " ON CONFLICT (hour, uuid) DO UPDATE SET bytes = bytes + excluded.bytes, rows = rows + "
    "excluded.rows";

// A raw row counts when it has a key, a domain and a time; `row` is NEW or OLD.
std::string counted(std::string_view row) {
  // The totals' columns are NOT NULL, so without this guard a raw row lacking one of the three
  // would make the trigger fail, and the write to traffic with it. Adding and removing must use
  // the same test, or a row never added would be subtracted.
  return concat({row, ".uuid IS NOT NULL AND ", row, ".domain IS NOT NULL AND ", row,
                 ".timestamp IS NOT NULL"});
}

// The statements that add raw rows to the totals, one per table: the trigger's for its NEW row
// (`from` empty), or each over every row that `from` and `where` select (`row` names the table).
std::vector<std::string> addRowsStatements(std::string_view row, std::string_view from = {},
                                           std::string_view where = {}) {
  // A non-empty `where` must end in AND, because the counted test follows it directly. The WHERE
  // is also needed by the grammar: in an INSERT from a SELECT with a FROM, SQLite could otherwise
  // read the ON of ON CONFLICT as a join condition.
  const std::string when = concat({from, " WHERE ", where, counted(row)});
  const std::string uuid = concat({row, ".uuid"});
  const std::string domain = concat({row, ".domain"});
  const std::string time = concat({row, ".timestamp"});
  // A row with NULL bytes still counts as a row; it adds 0 bytes and 1 to rows.
  const std::string bytes = concat({"COALESCE(", row, ".bytes, 0)"});
  // The SELECTs are not grouped: when several selected rows share a key, the first may create the
  // total and the others reach it through the conflict clause, one after another.
  return {
      concat({kKeyInsert, "SELECT ", uuid, ", ", bytes, ", 1, ", time, when, kKeyConflict}),
      concat({kKeyDomainInsert, "SELECT ", uuid, ", ", domain, ", ", bytes, ", ", row,
              ".row_count, 1, ", time, when, kKeyDomainConflict}),
      concat({kDomainInsert, "SELECT ", domain, ", ", bytes, ", 1", when, kDomainConflict}),
      concat({kHourInsert, "SELECT ", hourOf(time), ", ", uuid, ", ", bytes, ", 1", when,
              kHourConflict}),
      concat({kBlockInsert, "SELECT ", blockOf(time), ", ", uuid, ", ", bytes, ", 1", when,
              kBlockConflict}),
  };
}

// Joins the statements into one trigger body, where each has to end in a semicolon.
std::string addRowStatements(std::string_view row) {
  std::string script;
  for (const std::string& statement : addRowsStatements(row)) script += statement + ";\n";
  return script;
}

// Taking a row out leaves a key's or a domain's newest time as it was: the agent deletes oldest
// rows first, so a total whose newest row went has no row left and goes with it.
std::string removeRowStatements() {
  // Subtracting a NULL would turn the whole total into NULL, which the column refuses; COALESCE
  // mirrors what was added for such a row.
  const std::string bytes = " - COALESCE(OLD.bytes, 0)";
  const std::string onKey = " WHERE uuid = OLD.uuid AND " + counted("OLD");
  const std::string onPair = " WHERE uuid = OLD.uuid AND domain = OLD.domain AND " + counted("OLD");
  const std::string onDomain = " WHERE domain = OLD.domain AND " + counted("OLD");
  // The hour and the block come from the old time, so an update that moves a row from hour 14 to
  // hour 15 lowers the former while the insert half raises the latter.
  const std::string onHour =
      " WHERE hour = " + hourOf("OLD.timestamp") + " AND uuid = OLD.uuid AND " + counted("OLD");
  const std::string onBlock =
      " WHERE block = " + blockOf("OLD.timestamp") + " AND uuid = OLD.uuid AND " + counted("OLD");
  // Each UPDATE has to run before its DELETE, which looks at the lowered count. A total of 1 row
  // drops to 0 and is deleted; one of 2 rows drops to 1 and stays. The test is on rows and not on
  // bytes, since rows of 0 bytes still hold a total in place.
  return concat({"UPDATE traffic_keys SET bytes = bytes", bytes, ", rows = rows - 1", onKey, ";\n",
                 "DELETE FROM traffic_keys", onKey, " AND rows <= 0;\n",
                 "UPDATE traffic_key_domains SET bytes = bytes", bytes,
                 ", requests = requests - OLD.row_count, rows = rows - 1", onPair, ";\n",
                 "DELETE FROM traffic_key_domains", onPair, " AND rows <= 0;\n",
                 "UPDATE traffic_domains SET bytes = bytes", bytes, ", rows = rows - 1", onDomain,
                 ";\n", "DELETE FROM traffic_domains", onDomain, " AND rows <= 0;\n",
                 "UPDATE traffic_key_hours SET bytes = bytes", bytes, ", rows = rows - 1", onHour,
                 ";\n", "DELETE FROM traffic_key_hours", onHour, " AND rows <= 0;\n",
                 "UPDATE traffic_key_blocks SET bytes = bytes", bytes, ", rows = rows - 1", onBlock,
                 ";\n", "DELETE FROM traffic_key_blocks", onBlock, " AND rows <= 0;\n"});
}

// IS NOT treats NULL as a value: with no state row the subquery yields NULL, the condition is true
// and the triggers work. With <> the result would be NULL and they would stay silent.
constexpr std::string_view kTriggersOn =
    "(SELECT deferred FROM traffic_summary_state WHERE id = 1) IS NOT 1";

// An update is a removal of the old row followed by an addition of the new one, which also covers
// a changed key, domain or time. The triggers are created without IF NOT EXISTS, so kDropTriggers
// must have run before this script.
std::string triggerScript() {
  const std::string when = concat({" WHEN ", kTriggersOn, " BEGIN\n"});
  return concat({"CREATE TRIGGER traffic_summary_insert AFTER INSERT ON traffic", when,
                 addRowStatements("NEW"), "END;\n",
                 "CREATE TRIGGER traffic_summary_delete AFTER DELETE ON traffic", when,
                 removeRowStatements(), "END;\n",
                 "CREATE TRIGGER traffic_summary_update AFTER UPDATE ON traffic", when,
                 removeRowStatements(), addRowStatements("NEW"), "END;\n"});
}

constexpr std::string_view kDropTriggers =
    "DROP TRIGGER IF EXISTS traffic_summary_insert; DROP TRIGGER IF EXISTS traffic_summary_delete; "
    "DROP TRIGGER IF EXISTS traffic_summary_update;";

// The order matters: the per-key and per-domain totals are summed from traffic_key_domains and the
// blocks from traffic_key_hours, so raw rows are read only for those two tables. The WHERE repeats
// the test in counted(), and the hour and block expressions repeat hourOf and blockOf; a change to
// one side needs the other. COALESCE covers a group whose bytes are all NULL, where SUM gives
// NULL.
constexpr std::string_view kRebuild = R"sql(
DELETE FROM traffic_keys;
DELETE FROM traffic_key_domains;
DELETE FROM traffic_domains;
DELETE FROM traffic_key_hours;
DELETE FROM traffic_key_blocks;
INSERT INTO traffic_key_domains (uuid, domain, bytes, requests, rows, last_seen)
  SELECT uuid, domain, COALESCE(SUM(bytes), 0), SUM(row_count), COUNT(*), MAX(timestamp) FROM traffic
  WHERE uuid IS NOT NULL AND domain IS NOT NULL AND timestamp IS NOT NULL GROUP BY uuid, domain;
INSERT INTO traffic_keys (uuid, bytes, rows, last_seen)
  SELECT uuid, SUM(bytes), SUM(rows), MAX(last_seen) FROM traffic_key_domains GROUP BY uuid;
INSERT INTO traffic_domains (domain, bytes, rows)
  SELECT domain, SUM(bytes), SUM(rows) FROM traffic_key_domains GROUP BY domain;
INSERT INTO traffic_key_hours (hour, uuid, bytes, rows)
  SELECT substr(timestamp, 1, 13), uuid, COALESCE(SUM(bytes), 0), COUNT(*) FROM traffic
  WHERE uuid IS NOT NULL AND domain IS NOT NULL AND timestamp IS NOT NULL GROUP BY 1, 2;
INSERT INTO traffic_key_blocks (block, uuid, bytes, rows)
  SELECT substr(hour, 1, 11) || (CAST(substr(hour, 12, 2) AS INTEGER) / 6), uuid, SUM(bytes),
  SUM(rows) FROM traffic_key_hours GROUP BY 1, 2;
)sql";

// The indexes the statistics needed before the totals; only the time index is still read.
constexpr std::string_view kDropOldIndexes =
    "DROP INDEX IF EXISTS idx_traffic_uuid; DROP INDEX IF EXISTS idx_traffic_domain;";

// Gives layout and deferred in that order. An empty optional means the state row is not there yet;
// a failed read is an error instead, so callers can tell the two apart.
Result<std::optional<std::pair<std::int64_t, std::int64_t>>> readState(Connection& connection) {
  auto statement =
      connection.prepare("SELECT layout, deferred FROM traffic_summary_state WHERE id = 1");
  if (!statement) return std::unexpected(statement.error());
  std::optional<std::pair<std::int64_t, std::int64_t>> state;
  auto read = eachRow(*statement, [&state](const Statement& row) {
    state.emplace(row.columnInt(0), row.columnInt(1));
  });
  if (!read) return std::unexpected(read.error());
  return state;
}

}  // namespace

// Writes only to the total tables, so the triggers on traffic do not fire. It clears them first
// and can be repeated, but it opens no transaction: run outside one, a failure midway would leave
// partial totals.
Result<void> rebuildTrafficSummaries(Connection& connection) {
  return connection.exec(kRebuild);
}

Result<void> prepareTrafficSummaries(Connection& connection, StartupProgress* progress) {
  // Building the totals reads every row and dropping an index walks all its pages: through the
  // memory map, all of that would stay in the agent's resident memory.
  UnmappedReads unmapped(connection);
  if (auto made = connection.exec(kTables); !made) return made;
  auto state = readState(connection);
  if (!state) return std::unexpected(state.error());
  if (*state && (*state)->first == kLayout && (*state)->second == 0) {
    return connection.exec(kDropOldIndexes);
  }
  auto transaction = Transaction::begin(connection);
  if (!transaction) return std::unexpected(transaction.error());
  if (auto dropped = connection.exec(kDropTriggers); !dropped) return dropped;
  if (auto made = connection.exec(triggerScript()); !made) return made;
  // The build's sorts, the index drops and the log's copy below each run long stretches without a
  // statement step.
  SilentStretch silent(progress);
  if (auto built = rebuildTrafficSummaries(connection); !built) return built;
  if (auto recorded = connection.exec(
          "INSERT OR REPLACE INTO traffic_summary_state (id, layout, deferred) VALUES (1, " +
          std::to_string(kLayout) + ", 0)");
      !recorded) {
    return recorded;
  }
  auto rows = connection.prepare("SELECT COALESCE(SUM(rows), 0) FROM traffic_keys");
  if (!rows) return std::unexpected(rows.error());
  std::int64_t counted = 0;
  if (auto read = eachRow(*rows, [&counted](const Statement& row) { counted = row.columnInt(0); });
      !read) {
    return read;
  }
  if (auto committed = transaction->commit(); !committed) return committed;
  // A new store has nothing to count and says nothing.
  if (counted > 0) logf("Traffic totals built from {} rows", counted);
  auto dropped = connection.exec(kDropOldIndexes);
  // The build went through the write-ahead log, which would keep its size: empty it.
  if (counted > 0 &&
      checkpointWhenFree(connection.handle(), SQLITE_CHECKPOINT_TRUNCATE) != SQLITE_OK) {
    logf("Migration warning: the write-ahead log was not emptied: {}",
         sqlite3_errmsg(connection.handle()));
  }
  return dropped;
}

// Applies the same test as prepareTrafficSummaries. A store without a state row is not ready; one
// without the state table gives an error.
Result<bool> trafficSummariesReady(Connection& connection) {
  auto state = readState(connection);
  if (!state) return std::unexpected(state.error());
  return *state && (*state)->first == kLayout && (*state)->second == 0;
}

// ---- DeferredSummaries ----

Result<DeferredSummaries> DeferredSummaries::begin(Connection& connection) {
  // The flag is a stored value that the triggers' WHEN clause reads, so it takes effect for the
  // caller's next write. It changes an existing row only, so prepareTrafficSummaries must have run
  // before.
  if (auto set = connection.exec("UPDATE traffic_summary_state SET deferred = 1 WHERE id = 1");
      !set) {
    return std::unexpected(set.error());
  }
  return DeferredSummaries(&connection);
}

// The pointer is cleared before the statement runs, so the destructor does not try again even if
// this fails. On failure the flag is still set inside the transaction, and the caller must roll
// back. Call it once, and not on a moved-from object.
Result<void> DeferredSummaries::end() {
  Connection* connection = connection_;
  connection_ = nullptr;
  return connection->exec("UPDATE traffic_summary_state SET deferred = 0 WHERE id = 1");
}

DeferredSummaries::~DeferredSummaries() {
  // Not ended: the caller's transaction fails and its rollback takes the flag back with it.
  if (connection_ != nullptr) {
    (void)connection_->exec("UPDATE traffic_summary_state SET deferred = 0 WHERE id = 1");
  }
}

// ---- adding a write's rows ----

Result<void> addTrafficRowsToTotals(Connection& connection, std::int64_t firstId,
                                    std::int64_t lastId) {
  // An empty range, such as first 5 and last 4, is a success with nothing to add.
  if (lastId < firstId) return {};
  // Set-based: one statement per table costs about a third of a statement per row and table.
  for (const std::string& sql :
       addRowsStatements("traffic", " FROM traffic", "traffic.id BETWEEN ?1 AND ?2 AND ")) {
    auto statement = connection.prepare(sql);
    if (!statement) return std::unexpected(statement.error());
    // Both ends are included: 10 to 12 takes three ids. The range must hold only rows not yet in
    // the totals, as any other row in it would be counted twice. A failure partway leaves some
    // tables raised, which the caller's rollback undoes.
    statement->bind(1, firstId).bind(2, lastId);
    if (auto done = statement->run(); !done) return done;
  }
  return {};
}

}  // namespace tarvo
