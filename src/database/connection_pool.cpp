// The pool's leases: acquire, release, close and the short-lease helpers.
#include "database/store.h"

#include <mutex>
#include <vector>

#include "database/sqlite_connection.h"

namespace tarvo {

Store::~Store() {
  close();
  // Leases point back at this pool; let them come home before it goes away.
  std::unique_lock lock(mutex_);
  returned_.wait(lock, [this] { return open_ == 0; });
}

Result<Connection> Store::acquire() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (closed_) return fail("sql: database is closed", ErrorKind::Unavailable);
    if (!idle_.empty()) {
      sqlite3* db = idle_.back();
      idle_.pop_back();
      return Connection(this, db);
    }
    if (open_ < kMaxOpen) break;
    returned_.wait(lock);
  }
  // Reserve the slot, then open without the lock: opening touches the file.
  ++open_;
  lock.unlock();
  auto opened = openConnection();
  if (opened) return Connection(this, *opened);
  lock.lock();
  --open_;
  lock.unlock();
  returned_.notify_all();
  return std::unexpected(opened.error());
}

int Store::busyTimeoutMs() const { return static_cast<int>(options_.busyTimeout.count()); }

void Store::release(sqlite3* db, bool restoreBusyTimeout) {
  if (restoreBusyTimeout) sqlite3_busy_timeout(db, busyTimeoutMs());
  // A lease that ended mid-transaction (an exec("BEGIN") never finished) must not pass its
  // open transaction on to the next lease.
  if (sqlite3_get_autocommit(db) == 0) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  {
    std::lock_guard lock(mutex_);
    if (!closed_ && idle_.size() < static_cast<std::size_t>(kMaxIdle)) {
      idle_.push_back(db);
      returned_.notify_one();
      return;
    }
  }
  closeConnection(db);
  {
    std::lock_guard lock(mutex_);
    --open_;
  }
  returned_.notify_all();
}

Result<void> Store::exec(std::string_view sql) {
  auto connection = acquire();
  if (!connection) return std::unexpected(connection.error());
  return connection->exec(sql);
}

Result<void> Store::probe() {
  auto tables = queryInt("SELECT count(*) FROM sqlite_master");
  if (!tables) return std::unexpected(tables.error());
  return {};
}

std::int64_t Store::changes(const Connection& connection) {
  return static_cast<std::int64_t>(sqlite3_changes64(connection.handle()));
}

std::int64_t Store::lastInsertId(const Connection& connection) {
  return static_cast<std::int64_t>(sqlite3_last_insert_rowid(connection.handle()));
}

Result<std::int64_t> Store::queryInt(std::string_view sql) {
  auto connection = acquire();
  if (!connection) return std::unexpected(connection.error());
  auto statement = connection->prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail("sql: no rows in result set", ErrorKind::NotFound);
  return statement->isNull(0) ? 0 : statement->columnInt(0);
}

void Store::close() {
  std::vector<sqlite3*> idle;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    idle.swap(idle_);
  }
  for (sqlite3* db : idle) closeConnection(db);
  {
    std::lock_guard lock(mutex_);
    open_ -= static_cast<int>(idle.size());
  }
  // Waiters for a free connection wake up and see the pool closed.
  returned_.notify_all();
}

int Store::openCount() const {
  std::lock_guard lock(mutex_);
  return open_;
}

int Store::idleCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(idle_.size());
}

}  // namespace tarvo
