#pragma once
// The SQLite store: a pool of connections on one file, its schema and its migration. Callers
// include this header for the whole of it: the pool, its leased connections and their
// statements. SQLite's own header stays inside src/database.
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
#include "database/connection.h"
#include "database/startup_progress.h"
#include "database/statement.h"

namespace tarvo {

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
