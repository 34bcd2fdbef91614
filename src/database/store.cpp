#include "database/store.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "common/logging.h"
#include "database/memory_rows.h"
#include "database/schema.h"

namespace tarvo {
namespace {

constexpr std::string_view kMapReads = "PRAGMA mmap_size=268435456";

std::string errorText(sqlite3* db) { return db != nullptr ? sqlite3_errmsg(db) : "out of memory"; }

// The kind of the connection's last failure, from SQLite's primary result code.
ErrorKind errorKind(sqlite3* db) {
  if (db == nullptr) return ErrorKind::Internal;
  switch (sqlite3_errcode(db)) {
    case SQLITE_CONSTRAINT:
      return ErrorKind::Conflict;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
      return ErrorKind::Unavailable;
    default:
      return ErrorKind::Internal;
  }
}

// The connection's last failure as an error value.
std::unexpected<Error> lastError(sqlite3* db) { return fail(errorText(db), errorKind(db)); }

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

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      bindError_(std::move(other.bindError_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    bindError_ = std::move(other.bindError_);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Result<void> Statement::bindResult(int rc) {
  if (rc == SQLITE_OK) return {};
  Error error{errorText(db_), errorKind(db_)};
  // The first failure is the one worth reporting; later ones are usually its echo.
  if (!bindError_) bindError_ = error;
  return std::unexpected(std::move(error));
}

Statement& Statement::bind(int index, std::int64_t value) {
  (void)bindResult(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bindBlob(int index, std::string_view bytes) {
  (void)bindResult(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  (void)bindResult(sqlite3_bind_double(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  // A default string_view has no data pointer, which SQLite would bind as NULL, not ''.
  if (value.data() == nullptr) value = "";
  (void)bindResult(
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, TimePoint value) { return bind(index, toStoreText(value)); }

Statement& Statement::bindNull(int index) {
  (void)bindResult(sqlite3_bind_null(stmt_, index));
  return *this;
}

Result<bool> Statement::step() {
  if (bindError_) return std::unexpected(*bindError_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return lastError(db_);
}

Result<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
  }
  // Ready for the next bind-and-run without an explicit reset; bindings stay.
  sqlite3_reset(stmt_);
  return {};
}

Result<void> Statement::reset() {
  // A reset starts a fresh round of binding, so an old bind failure no longer applies.
  bindError_.reset();
  if (sqlite3_reset(stmt_) != SQLITE_OK) return lastError(db_);
  return {};
}

bool Statement::isText(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_TEXT;
}

bool Statement::isInteger(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_INTEGER;
}

bool Statement::isNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::int64_t Statement::columnInt(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::columnDouble(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::columnText(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (text == nullptr) return {};
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::string_view Statement::columnView(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (text == nullptr) return {};
  return std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::string_view Statement::columnBlob(int column) const {
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
  if (bytes == nullptr) return {};
  return std::string_view(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<TimePoint> Statement::columnTime(int column) const {
  // Parsed in place: no copy of the text on the hot path of the active-key query.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (text == nullptr) return std::nullopt;
  return parseStoreTime(
      std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))));
}

bool Statement::isTimeOrNull(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (text == nullptr) return isNull(column);
  return isStoreTime(
      std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))));
}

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

// ---- Store ----

Store::~Store() {
  close();
  // Leases point back at this pool; let them come home before it goes away.
  std::unique_lock lock(mutex_);
  returned_.wait(lock, [this] { return open_ == 0; });
}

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

// ---- initDatabase ----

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
