#pragma once
// A connection leased from the store's pool, and what holds it for a while: a stretch of reads
// past the memory map, a transaction.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "database/statement.h"

namespace tarvo {

class Store;

// A connection leased from the pool; returned to it when destroyed.
class Connection {
 public:
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection(Connection&& other) noexcept;
  ~Connection();

  Result<Statement> prepare(std::string_view sql);
  // Runs one or more statements separated by semicolons, without parameters.
  Result<void> exec(std::string_view sql);
  sqlite3* handle() const { return db_; }

  // For this lease only, statements wait up to `wait` for another writer instead of the pool's
  // busy timeout: for work that must not be lost behind a long write. The pool's own timeout is
  // back when the lease ends.
  void waitForWriters(std::chrono::milliseconds wait);

 private:
  friend class Store;
  Connection(Store* store, sqlite3* db) : store_(store), db_(db) {}
  Store* store_ = nullptr;
  sqlite3* db_ = nullptr;
  bool busyWaitChanged_ = false;
};

// While it lives, reads on the connection go through SQLite's own bounded page cache instead of
// the memory map. For work over large tables (key scans, the poller's writes), whose mapped
// pages would otherwise stay in the agent's resident memory.
class UnmappedReads {
 public:
  enum class Pattern {
    Mixed,       // the usual 2 MB cache: writes and lookups reuse its pages
    SinglePass,  // one pass over a table needs only the pages on its path: a small cache, so
                 // far fewer pages are allocated and faulted in again after the agent hands its
                 // freed heap back
    InOrder,     // writes that walk each table along its order (a poll's): a 1 MB cache holds
                 // the pages they come back to
  };
  explicit UnmappedReads(Connection& connection, Pattern pattern = Pattern::Mixed);
  ~UnmappedReads();
  UnmappedReads(const UnmappedReads&) = delete;
  UnmappedReads& operator=(const UnmappedReads&) = delete;

 private:
  Connection& connection_;
  std::optional<std::int64_t> restoreCacheSize_;  // the cache size to put back, when changed
};

// A transaction that rolls back unless committed; pins its connection.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& connection);
  Result<void> commit();
  // Whether it is still open. After some errors (an I/O error, a full disk, a lock it could not
  // get) SQLite rolls the whole transaction back by itself, and every later statement would
  // then commit on its own: a caller that passes over a failed statement checks this first.
  bool open() const;
  ~Transaction();
  Transaction(Transaction&& other) noexcept : connection_(other.connection_) {
    other.connection_ = nullptr;
  }
  Transaction(const Transaction&) = delete;

 private:
  explicit Transaction(Connection* connection) : connection_(connection) {}
  Connection* connection_;
};

}  // namespace tarvo
