// Opening the store: SQLite's process-wide options, then the pool's first connection sets WAL,
// creates the schema and runs the migration.
#include "database/store.h"

#include <sqlite3.h>

#include <memory>
#include <string>
#include <string_view>

#include "database/schema.h"

namespace tarvo {
namespace {

// A file of no pages yet: its settings are still open.
Result<bool> isNewFile(Connection& connection) {
  auto pages = connection.prepare("PRAGMA page_count");
  if (!pages) return std::unexpected(pages.error());
  auto row = pages->step();
  if (!row) return std::unexpected(row.error());
  return *row && pages->columnInt(0) == 0;
}

}  // namespace

void configureStoreLibrary() {
  // SQLITE_MISUSE once SQLite has started: the count stays on, which only costs time.
  (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
}

Result<std::unique_ptr<Store>> initDatabase(const std::string& path, const StoreOptions& options) {
  std::unique_ptr<Store> store(new Store(path, options));
  {
    auto connection = store->acquire();
    if (!connection) return std::unexpected(connection.error());
    StartupProgress progress(connection->handle(), options.progress);
    const std::string busyTimeout =
        "PRAGMA busy_timeout=" + std::to_string(store->busyTimeoutMs()) + ";";
    // A new (empty) file gets incremental auto-vacuum before WAL writes its header; an existing
    // store is left to convertToIncrementalVacuum below, which must read the file's own setting.
    auto newFile = isNewFile(*connection);
    if (!newFile) return std::unexpected(newFile.error());
    if (*newFile) {
      if (auto set = connection->exec("PRAGMA auto_vacuum=INCREMENTAL;"); !set) {
        return std::unexpected(set.error());
      }
    }
    for (std::string_view pragma :
         {std::string_view("PRAGMA journal_mode=WAL;"), std::string_view(busyTimeout),
          std::string_view("PRAGMA synchronous=NORMAL;")}) {
      auto done = connection->exec(pragma);
      if (!done) return std::unexpected(done.error());
    }
    // Some file systems refuse WAL and SQLite then keeps its rollback journal, without an error.
    {
      // Finished before the schema: a statement still open would keep the schema's writes in
      // its transaction, which the migration's own transactions cannot then nest in.
      auto journal = connection->prepare("PRAGMA journal_mode");
      if (!journal) return std::unexpected(journal.error());
      auto row = journal->step();
      if (!row) return std::unexpected(row.error());
      store->walMode_ = *row && journal->columnView(0) == "wal";
    }
    {
      // An index missing from an older store is built here: its sort runs no statement step.
      SilentStretch silent(&progress);
      auto created = connection->exec(schemaScript());
      if (!created) return std::unexpected(created.error());
    }
    migrate(*connection, &progress);
    // Before any task or request uses the store: a long rewrite, once, with nobody waiting.
    convertToIncrementalVacuum(*connection, &progress);
  }
  return store;
}

}  // namespace tarvo
