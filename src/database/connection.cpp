#include "database/connection.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "common/logging.h"
#include "database/sqlite_connection.h"
#include "database/store.h"

namespace tarvo {

// ---- Connection ----

Connection::Connection(Connection&& other) noexcept
    : store_(std::exchange(other.store_, nullptr)),
      db_(std::exchange(other.db_, nullptr)),
      busyWaitChanged_(std::exchange(other.busyWaitChanged_, false)) {}

Connection::~Connection() {
  if (db_ != nullptr) store_->release(db_, busyWaitChanged_);
}

void Connection::waitForWriters(std::chrono::milliseconds wait) {
  sqlite3_busy_timeout(db_, static_cast<int>(std::min<std::chrono::milliseconds::rep>(
                                wait.count(), std::numeric_limits<int>::max())));
  busyWaitChanged_ = true;
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), 0, &stmt, nullptr);
  if (rc != SQLITE_OK) return lastError(db_);
  if (stmt == nullptr) return fail("empty SQL statement");
  return Statement(db_, stmt);
}

Result<void> Connection::exec(std::string_view sql) {
  std::string script(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, script.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string text = message != nullptr ? message : errorText(db_);
  sqlite3_free(message);
  return fail(std::move(text), errorKind(db_));
}

// ---- UnmappedReads ----

UnmappedReads::UnmappedReads(Connection& connection, Pattern pattern) : connection_(connection) {
  (void)connection_.exec("PRAGMA mmap_size=0");
  if (pattern == Pattern::Mixed) return;
  auto current = connection_.prepare("PRAGMA cache_size");
  if (!current) return;
  auto row = current->step();
  if (!row || !*row) return;
  const std::int64_t size = current->columnInt(0);
  const std::string_view smaller =
      pattern == Pattern::SinglePass ? "PRAGMA cache_size=-128" : "PRAGMA cache_size=-1024";
  if (connection_.exec(smaller)) restoreCacheSize_ = size;
}

UnmappedReads::~UnmappedReads() {
  if (restoreCacheSize_) {
    (void)connection_.exec("PRAGMA cache_size=" + std::to_string(*restoreCacheSize_));
  }
  (void)connection_.exec(kMapReads);
  // The pages read meanwhile sit in the connection's own cache (up to 2 MB) while it waits idle
  // in the pool; mapped reads will not need them.
  sqlite3_db_release_memory(connection_.handle());
}

// ---- Transaction ----

// IMMEDIATE takes the write lock up front: a deferred transaction that reads first and writes
// later can fail at once with a busy snapshot error instead of waiting out the busy timeout.
Result<Transaction> Transaction::begin(Connection& connection) {
  auto begun = connection.exec("BEGIN IMMEDIATE");
  if (!begun) return std::unexpected(begun.error());
  return Transaction(&connection);
}

Result<void> Transaction::commit() {
  if (connection_ == nullptr) return fail("sql: transaction has already been committed");
  auto done = connection_->exec("COMMIT");
  if (!done) return done;
  connection_ = nullptr;
  return {};
}

bool Transaction::open() const {
  return connection_ != nullptr && sqlite3_get_autocommit(connection_->handle()) == 0;
}

Transaction::~Transaction() {
  // Nothing to roll back once SQLite has rolled the transaction back itself.
  if (!open()) return;
  // A connection whose rollback failed would go back to the pool inside the transaction.
  if (auto rolledBack = connection_->exec("ROLLBACK"); !rolledBack) {
    logLine("Failed to roll back a transaction: " + rolledBack.error().message);
  }
}

}  // namespace tarvo
