// How the pool opens and closes one connection: its busy timeout and pragmas, the memory_rows
// module, and the hooks through which every connection moves the users version after a commit
// that wrote `users` and hands long write-ahead logs to the checkpointer.
#include "database/store.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "database/memory_rows.h"
#include "database/sqlite_connection.h"

namespace tarvo {
namespace {

// SQLite's own automatic checkpoint threshold, in pages: the commit hook below takes the place of
// its automatic checkpoint, which uses the same hook, and hands the copy to the checkpointer.
constexpr int kCheckpointPages = 1000;
// A log this long means the checkpointer cannot keep up (or one huge commit, such as a month's
// reset): the committing connection then copies it itself, as SQLite would, so the log stays
// bounded.
constexpr int kInlineCheckpointPages = 10000;

// What one connection's hooks know: whether its open transaction wrote `users`. Hooks run on
// the thread using the connection, so the flag needs no lock.
struct UsersWatch {
  std::atomic<std::uint64_t>* version;
  Checkpointer* checkpointer;
  bool touched = false;
  int lastAction = 0;  // the authorizer's previous question
};

bool isUsers(const char* table, const char* database) {
  return table != nullptr && std::strcmp(table, "users") == 0 && database != nullptr &&
         std::strcmp(database, "main") == 0;
}

void onRowChange(void* watch, int, const char* database, const char* table, sqlite3_int64) {
  if (isUsers(table, database)) static_cast<UsersWatch*>(watch)->touched = true;
}

void onRollback(void* watch) { static_cast<UsersWatch*>(watch)->touched = false; }

// A DELETE without WHERE would empty `users` by SQLite's truncate optimisation, which reports no
// rows to the update hook: SQLITE_IGNORE on that delete turns the optimisation off (the rows are
// then deleted, and reported, one by one). DROP TABLE asks the same question right after its own
// (ignoring it there would skip the drop), and reports no rows either: it marks the table
// touched when prepared. Nothing is refused.
int authorize(void* watch, int action, const char* table, const char*, const char* database,
              const char*) {
  auto* users = static_cast<UsersWatch*>(watch);
  const int previous = std::exchange(users->lastAction, action);
  if (!isUsers(table, database)) return SQLITE_OK;
  if (action == SQLITE_DROP_TABLE) users->touched = true;
  if (action == SQLITE_DELETE && previous != SQLITE_DROP_TABLE) return SQLITE_IGNORE;
  return SQLITE_OK;
}

// Called after each commit in WAL mode. A mark left by a statement that was undone later only
// costs a spurious move of the version, never a missed one.
int onCommitted(void* watch, sqlite3* db, const char* database, int pages) {
  auto* users = static_cast<UsersWatch*>(watch);
  if (users->touched) {
    users->touched = false;
    users->version->fetch_add(1);
  }
  if (pages >= kInlineCheckpointPages) {
    sqlite3_wal_checkpoint(db, database);
  } else if (pages >= kCheckpointPages) {
    users->checkpointer->request();
  }
  return SQLITE_OK;
}

}  // namespace

Result<sqlite3*> Store::openConnection() {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path_.c_str(), &db, flags,
                           options_.vfs.empty() ? nullptr : options_.vfs.c_str());
  if (rc == SQLITE_OK) {
    // Every connection waits for a busy writer rather than failing at once.
    rc = sqlite3_busy_timeout(db, busyTimeoutMs());
  }
  if (rc == SQLITE_OK) {
    // Reads through a memory map: scans of the key table skip a copy per page. The map costs
    // address space only; its pages are the kernel's file cache.
    const std::string pragmas = "PRAGMA synchronous=NORMAL; " + std::string(kMapReads) + ";";
    rc = sqlite3_exec(db, pragmas.c_str(), nullptr, nullptr, nullptr);
  }
  if (rc == SQLITE_OK) rc = registerMemoryRows(db);
  if (rc != SQLITE_OK) {
    std::string text = errorText(db);
    sqlite3_close_v2(db);
    return fail(std::move(text), ErrorKind::Unavailable);
  }
  // Every connection reports its commits to `users`, whatever code writes them.
  auto* watch = new UsersWatch{&usersVersion_, &checkpointer_};
  sqlite3_update_hook(db, onRowChange, watch);
  sqlite3_rollback_hook(db, onRollback, watch);
  sqlite3_wal_hook(db, onCommitted, watch);
  sqlite3_set_authorizer(db, authorize, watch);
  return db;
}

void Store::closeConnection(sqlite3* db) {
  // The update hook's argument is the connection's watch; replacing the hook hands it back.
  delete static_cast<UsersWatch*>(sqlite3_update_hook(db, nullptr, nullptr));
  sqlite3_close_v2(db);
}

}  // namespace tarvo
