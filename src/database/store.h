#pragma once
// The SQLite store: a pool of connections on one file, its schema and its migration.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/time_text.h"
#include "database/checkpointer.h"
#include "database/startup_progress.h"

namespace tarvo {

class MemoryRows;

// One prepared statement on a leased connection. Binding is positional (1-based).
class Statement {
 public:
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  ~Statement();

  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, bool value) { return bind(index, std::int64_t{value ? 1 : 0}); }
  // Times are bound as the store's UTC text.
  Statement& bind(int index, TimePoint value);
  // nullopt binds NULL.
  Statement& bind(int index, const std::optional<TimePoint>& value) {
    return value ? bind(index, *value) : bindNull(index);
  }
  Statement& bindNull(int index);
  // Bytes bound as a BLOB (text binds as TEXT).
  Statement& bindBlob(int index, std::string_view bytes);
  // Rows for memory_rows(?index) (database/memory_rows.h); they must outlive the statement's run.
  Statement& bind(int index, const MemoryRows& rows);

  // Advances to the next row: true for a row, false when done, or the database's error.
  Result<bool> step();
  // Runs a statement that returns no rows.
  Result<void> run();
  Result<void> reset();

  bool isNull(int column) const;
  bool isText(int column) const;
  bool isInteger(int column) const;
  std::int64_t columnInt(int column) const;
  double columnDouble(int column) const;
  std::string columnText(int column) const;
  // The text in SQLite's own memory, valid until the next step or reset; "" for NULL.
  std::string_view columnView(int column) const;
  // A BLOB column's bytes, likewise in SQLite's memory.
  std::string_view columnBlob(int column) const;
  // A DATETIME column read as a time: nullopt for NULL or text of no known form.
  std::optional<TimePoint> columnTime(int column) const;
  // NULL, or a time columnTime reads.
  bool isTimeOrNull(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Result<void> bindResult(int rc);
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::optional<Error> bindError_;
};

// Steps through every row of a prepared statement, handing each to `onRow`; the first failed
// step ends it with its error.
template <typename OnRow>
Result<void> eachRow(Statement& statement, OnRow&& onRow) {
  for (;;) {
    auto row = statement.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    onRow(static_cast<const Statement&>(statement));
  }
}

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

// How the pool's connections are set up. The defaults are the shipped values; tests shorten the
// busy timeout so that a write held past it takes a moment, not five seconds.
struct StoreOptions {
  // How long a statement waits for another connection's write before "database is locked".
  std::chrono::milliseconds busyTimeout{5000};
  // Told while initDatabase's long steps (migration, the totals' build, the conversion) work.
  ProgressOptions progress{};
  // The SQLite VFS the pool's connections open the file through, by its registered name; empty
  // for SQLite's default. Tests name one that injects I/O faults.
  std::string vfs{};
};

class Store {
 public:
  static constexpr int kMaxOpen = 20;
  static constexpr int kMaxIdle = 5;

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Leases a connection: an idle one, a new one while fewer than kMaxOpen are open, or waits
  // for one to come back. Fails with "sql: database is closed" after close().
  Result<Connection> acquire();

  // Convenience for one-statement work on a short lease.
  Result<void> exec(std::string_view sql);
  // One statement with positional parameters, bound in order, on a short lease.
  template <typename... Params>
  Result<void> execute(std::string_view sql, const Params&... params) {
    auto connection = acquire();
    if (!connection) return std::unexpected(connection.error());
    auto statement = connection->prepare(sql);
    if (!statement) return std::unexpected(statement.error());
    int index = 0;
    (statement->bind(++index, params), ...);
    return statement->run();
  }
  // The same, answering how many rows the statement changed.
  template <typename... Params>
  Result<std::int64_t> executeCounting(std::string_view sql, const Params&... params) {
    auto connection = acquire();
    if (!connection) return std::unexpected(connection.error());
    auto statement = connection->prepare(sql);
    if (!statement) return std::unexpected(statement.error());
    int index = 0;
    (statement->bind(++index, params), ...);
    if (auto done = statement->run(); !done) return std::unexpected(done.error());
    return changes(*connection);
  }
  // One query on a short lease: `onRow` sees each row in turn (the statement, positioned on it).
  template <typename OnRow, typename... Params>
  Result<void> forEachRow(std::string_view sql, OnRow&& onRow, const Params&... params) {
    auto connection = acquire();
    if (!connection) return std::unexpected(connection.error());
    auto statement = connection->prepare(sql);
    if (!statement) return std::unexpected(statement.error());
    int index = 0;
    (statement->bind(++index, params), ...);
    return eachRow(*statement, onRow);
  }
  // A single integer from a one-row query; a NULL value gives 0.
  Result<std::int64_t> queryInt(std::string_view sql);
  // A cheap query that needs a connection and a readable file: the watchdog's probe.
  Result<void> probe();
  // Rows changed by the connection's last statement.
  static std::int64_t changes(const Connection& connection);
  // The rowid of the connection's last successful insert into a rowid table.
  static std::int64_t lastInsertId(const Connection& connection);

  // Closes idle connections at once and leased ones as they come back; later leases fail.
  void close();

  int openCount() const;
  int idleCount() const;

  // Moves on after every commit, through any of the pool's connections, that wrote a row of
  // `users`: a value read before a read transaction began and still current means the key table
  // is as that transaction saw it. Meaningful only while usersTracked().
  std::uint64_t usersVersion() const { return usersVersion_.load(); }
  // The version is only moved after a commit in WAL mode (SQLite reports those): false when the
  // database could not be put in WAL mode.
  bool usersTracked() const { return walMode_.load(); }
  const std::string& path() const { return path_; }
  // Held by a job that writes in many short batches (the daily clean-up, a fold's backlog) for
  // each batch and the pause after it: two such jobs then never chain their batches into one long
  // hold of the store, and each pause leaves it free for the writers that waited.
  std::mutex& batchedWrites() { return batchedWrites_; }
  // Asks for a copy of the write-ahead log into the file, on the checkpointer's thread.
  void requestCheckpoint() { checkpointer_.request(); }
  // Whether the write-ahead log's copy into the file has caught up with its requests (tests).
  bool checkpointCaughtUp() const { return checkpointer_.caughtUp(); }

 private:
  friend Result<std::unique_ptr<Store>> initDatabase(const std::string& path,
                                                     const StoreOptions& options);
  friend class Connection;
  Store(std::string path, const StoreOptions& options)
      : path_(std::move(path)), options_(options), checkpointer_(path_) {}
  Result<sqlite3*> openConnection();
  void release(sqlite3* db, bool restoreBusyTimeout);
  static void closeConnection(sqlite3* db);
  int busyTimeoutMs() const;

  std::string path_;
  StoreOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<sqlite3*> idle_;
  int open_ = 0;
  bool closed_ = false;
  std::atomic<std::uint64_t> usersVersion_{0};
  std::atomic<bool> walMode_{false};
  std::mutex batchedWrites_;
  // After the pool's members: it stops only once every lease has come back.
  Checkpointer checkpointer_;
};

// Sets SQLite's process-wide options; call once, before any store is opened (later it changes
// nothing). It turns off SQLite's count of its own memory, which takes a process-wide mutex on
// every allocation and free of every connection: a tenth of a statistics answer's time.
void configureStoreLibrary();

// Opens the pool on `path`, sets WAL, the busy timeout (5000 ms shipped) and synchronous=NORMAL on
// every connection, creates the schema and runs the migration (logging "Migration warning: %v").
// A new file gets incremental auto-vacuum; an older store is converted to it once (a full VACUUM).
// While all that runs, options.progress is told now and then that it still works.
Result<std::unique_ptr<Store>> initDatabase(const std::string& path,
                                            const StoreOptions& options = {});

}  // namespace tarvo
