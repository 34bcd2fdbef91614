#include "database/users.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <utility>

#include "database/user_spool.h"

namespace tarvo {
namespace {

// A text joined from constant pieces when compiling: the active-key queries below are made of
// shared pieces, so each piece is written once and no query is built at run time.
template <const std::string_view&... Parts>
struct JoinedText {
  static constexpr auto kChars = [] {
    std::array<char, (Parts.size() + ...)> chars{};
    auto out = chars.begin();
    ((out = std::ranges::copy(Parts, out).out), ...);
    return chars;
  }();
  static constexpr std::string_view kText{kChars.data(), kChars.size()};
};
template <const std::string_view&... Parts>
constexpr std::string_view kJoined = JoinedText<Parts...>::kText;

// The store's "now", as the regeneration's query compares with it and the listing reads it.
constexpr std::string_view kStoreNow = "datetime('now')";
// The listing's two passes compare with one "now", bound as text in datetime('now')'s form: an
// expiry passing between them must not change the rows.
constexpr std::string_view kBoundNow = "?1";

// Keys that may connect at `Now`: active and not expired (NULL expiry never expires). Expiry
// compared as stored text: exact to the second for the UTC form every writer uses.
constexpr std::string_view kActiveFrom =
    " FROM users WHERE is_active = 1 AND (expires_at IS NULL OR expires_at > ";
constexpr std::string_view kActiveEnd = ")";
template <const std::string_view& Now>
constexpr std::string_view kActiveAt = kJoined<kActiveFrom, Now, kActiveEnd>;

// Every active-key query shares the condition and its columns' first four places, so they list
// the same rows in the same order and rowReadable checks the same places in each. The counting
// pass reads only what rowReadable checks.
constexpr std::string_view kKeyColumns = "SELECT uuid, COALESCE(router_name, '')";
constexpr std::string_view kCountColumns = "SELECT uuid IS NULL, NULL";
constexpr std::string_view kTimeColumns = ", created_at, expires_at";
constexpr std::string_view kRecordColumns =
    ", is_active, COALESCE(router_id, ''), COALESCE(email, '')";

constexpr std::string_view kActiveUsersAtSql =
    kJoined<kKeyColumns, kTimeColumns, kRecordColumns, kActiveAt<kBoundNow>>;
constexpr std::string_view kActiveCountAtSql =
    kJoined<kCountColumns, kTimeColumns, kActiveAt<kBoundNow>>;
constexpr std::string_view kActiveKeysSql =
    kJoined<kKeyColumns, kTimeColumns, kActiveAt<kStoreNow>>;

constexpr std::string_view kSelect = "SELECT ";
constexpr std::string_view kStoreNowSql = kJoined<kSelect, kStoreNow>;

// The checks every active-key row passes: a key, and times of a known form (NULL allowed).
// Rows written by hand may lack a creation time; that alone should not hide a live key.
bool rowReadable(const Statement& row) {
  return !row.isNull(0) && row.isTimeOrNull(2) && row.isTimeOrNull(3);
}

// The same checks, keeping the two times for a caller that needs them.
bool rowReadable(const Statement& row, std::optional<TimePoint>& created,
                 std::optional<TimePoint>& expires) {
  if (row.isNull(0)) return false;
  created = row.columnTime(2);
  if (!created && !row.isNull(2)) return false;
  expires = row.columnTime(3);
  return expires || row.isNull(3);
}

// Fills `user` from the current row; false when a column cannot be read.
bool readUser(const Statement& row, User& user) {
  std::optional<TimePoint> created;
  if (!rowReadable(row, created, user.ExpiresAt)) return false;
  user.CreatedAt = created.value_or(zeroTime());
  // assign() keeps a reused record's buffers: no allocation per row when streaming.
  user.UUID.assign(row.columnView(0));
  user.RouterName.assign(row.columnView(1));
  user.IsActive = row.columnInt(4) != 0;
  user.RouterID.assign(row.columnView(5));
  user.Email.assign(row.columnView(6));
  return true;
}

bool readKey(const Statement& row, ActiveKey& key) {
  if (!rowReadable(row)) return false;
  key.UUID.assign(row.columnView(0));
  key.RouterName.assign(row.columnView(1));
  return true;
}

// The one row loop of every active-key reader: steps to the next row that `readable` accepts,
// true there and false after the last row. A failed step is the store's error wherever it comes,
// at the first row or the thousandth: a key list cut short must never pass for the whole one.
template <typename Readable>
Result<bool> nextReadableRow(Statement& statement, Readable&& readable) {
  for (;;) {
    auto row = statement.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return false;
    if (readable(static_cast<const Statement&>(statement))) return true;
  }
}

// The store's "now" as datetime('now') writes it, for a query that binds it.
Result<std::string> readStoreNow(Connection& connection) {
  auto clock = connection.prepare(kStoreNowSql);
  if (!clock) return std::unexpected(clock.error());
  auto row = clock->step();
  if (!row) return std::unexpected(row.error());
  return clock->columnText(0);
}

}  // namespace

struct ActiveUserReader::Cursor {
  // Declared in this order so the statement is finalised and the map restored before the lease
  // goes back (which rolls the read transaction back).
  Connection connection;
  std::optional<UnmappedReads> unmapped;
  std::optional<Statement> statement;
  User record;
  std::string now;
  std::string earliestExpiry;
};

ActiveUserReader::ActiveUserReader(std::unique_ptr<Cursor> cursor, std::size_t count)
    : cursor_(std::move(cursor)), count_(count) {}
ActiveUserReader::ActiveUserReader(ActiveUserReader&&) noexcept = default;
ActiveUserReader& ActiveUserReader::operator=(ActiveUserReader&&) noexcept = default;
ActiveUserReader::~ActiveUserReader() = default;

Result<ActiveUserReader> ActiveUserReader::open(Store& store) {
  auto leased = store.acquire();
  if (!leased) return std::unexpected(leased.error());
  auto cursor = std::unique_ptr<Cursor>(new Cursor{std::move(*leased), {}, {}, User{}, {}, {}});
  Connection* connection = &cursor->connection;
  // 100k keys are 17 MB of mapped pages that would stay in the agent's resident memory.
  cursor->unmapped.emplace(*connection, UnmappedReads::Pattern::SinglePass);
  // One snapshot for both passes: the transaction reads, so it takes no write lock.
  if (auto begun = connection->exec("BEGIN"); !begun) return std::unexpected(begun.error());
  auto read = readStoreNow(*connection);
  if (!read) return std::unexpected(read.error());
  std::string now = std::move(*read);
  // First pass: the rows the second will hand out, with the same checks. Any failed step fails
  // the listing here, before its head is sent.
  std::size_t count = 0;
  {
    auto counting = connection->prepare(kActiveCountAtSql);
    if (!counting) return std::unexpected(counting.error());
    counting->bind(1, std::string_view(now));
    for (;;) {
      // Column 0 is "uuid IS NULL": the key itself is not read.
      auto row = nextReadableRow(
          *counting, [](const Statement& at) { return at.columnInt(0) == 0 && rowReadable(at); });
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      ++count;
    }
  }
  auto statement = connection->prepare(kActiveUsersAtSql);
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, std::string_view(now));
  cursor->statement.emplace(std::move(*statement));
  cursor->now = std::move(now);
  return ActiveUserReader(std::move(cursor), count);
}

const std::string& ActiveUserReader::now() const { return cursor_->now; }
const std::string& ActiveUserReader::earliestExpiry() const { return cursor_->earliestExpiry; }

Result<bool> ActiveUserReader::read(const std::function<bool(const User&)>& visit) {
  while (handed_ < count_) {
    auto row = nextReadableRow(
        *cursor_->statement, [this](const Statement& at) { return readUser(at, cursor_->record); });
    if (!row) return std::unexpected(row.error());
    // The snapshot holds the counted rows; running out early means the store failed us.
    if (!*row) return fail("active keys ended before the count");
    // Compared as SQLite compares texts (bytes); expiries of other types never pass by time.
    if (cursor_->statement->isText(3)) {
      const std::string_view expiry = cursor_->statement->columnView(3);
      auto& earliest = cursor_->earliestExpiry;
      if (earliest.empty() || expiry < earliest) earliest.assign(expiry);
    }
    ++handed_;
    if (!visit(cursor_->record)) break;
  }
  return handed_ < count_;
}

Result<ActiveUsersScan> scanActiveUsers(
    Store& store, const std::function<Result<void>(const ActiveUserRow&)>& visit) {
  auto connection = store.acquire();
  if (!connection) return std::unexpected(connection.error());
  UnmappedReads unmapped(*connection, UnmappedReads::Pattern::SinglePass);
  ActiveUsersScan scan;
  auto now = readStoreNow(*connection);
  if (!now) return std::unexpected(now.error());
  scan.now = std::move(*now);
  auto statement = connection->prepare(kActiveUsersAtSql);
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, std::string_view(scan.now));
  ActiveUserRow out;
  // rowReadable's checks on the texts themselves: each column is read once.
  auto readable = [&out](const Statement& at) {
    if (at.isNull(0)) return false;
    out.CreatedAt = at.columnView(2);
    out.ExpiresAt = at.columnView(3);
    auto known = [&at](std::string_view time, int column) {
      // NULL, or a time of a known form.
      return time.data() == nullptr ? at.isNull(column) : isStoreTime(time);
    };
    if (!known(out.CreatedAt, 2) || !known(out.ExpiresAt, 3)) return false;
    out.UUID = at.columnView(0);
    out.RouterName = at.columnView(1);
    out.IsActive = at.columnInt(4) != 0;
    out.RouterID = at.columnView(5);
    out.Email = at.columnView(6);
    return true;
  };
  for (;;) {
    auto row = nextReadableRow(*statement, readable);
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    // Compared as SQLite compares texts (bytes); expiries of other types never pass by time.
    if (statement->isText(3) &&
        (scan.earliestExpiry.empty() || out.ExpiresAt < scan.earliestExpiry)) {
      scan.earliestExpiry.assign(out.ExpiresAt);
    }
    if (auto visited = visit(out); !visited) return std::unexpected(visited.error());
    ++scan.count;
  }
  return scan;
}

struct ActiveKeyCursor::State {
  // In this order: the statement is finalised, then the map restored, then the lease returned.
  Connection connection;
  std::optional<UnmappedReads> unmapped;
  std::optional<Statement> statement;
  ActiveKey record;
  bool pending = false;  // `record` holds the row open() read, not yet handed out
  bool done = false;     // the rows have ended: a statement stepped past its end starts again

  Result<bool> advance() {
    return nextReadableRow(*statement, [this](const Statement& at) { return readKey(at, record); });
  }
};

ActiveKeyCursor::ActiveKeyCursor(std::unique_ptr<State> state) : state_(std::move(state)) {}
ActiveKeyCursor::ActiveKeyCursor(ActiveKeyCursor&&) noexcept = default;
ActiveKeyCursor& ActiveKeyCursor::operator=(ActiveKeyCursor&&) noexcept = default;
ActiveKeyCursor::~ActiveKeyCursor() = default;

Result<ActiveKeyCursor> ActiveKeyCursor::open(Store& store) {
  auto connection = store.acquire();
  if (!connection) return std::unexpected(connection.error());
  auto state = std::unique_ptr<State>(new State{std::move(*connection), {}, {}, {}, false, false});
  state->unmapped.emplace(state->connection, UnmappedReads::Pattern::SinglePass);
  auto statement = state->connection.prepare(kActiveKeysSql);
  if (!statement) return std::unexpected(statement.error());
  state->statement.emplace(std::move(*statement));
  auto row = state->advance();
  if (!row) return std::unexpected(row.error());
  state->pending = *row;
  state->done = !*row;
  return ActiveKeyCursor(std::move(state));
}

Result<const ActiveKey*> ActiveKeyCursor::next() {
  if (std::exchange(state_->pending, false)) return &state_->record;
  if (state_->done) return nullptr;
  auto row = state_->advance();
  if (!row) return std::unexpected(row.error());
  state_->done = !*row;
  return *row ? &state_->record : nullptr;
}

Result<void> insertUserRow(Store& store, const User& user) {
  return store.execute(
      "INSERT INTO users (uuid, router_name, expires_at, router_id, email) VALUES (?, ?, ?, ?, ?)",
      user.UUID, user.RouterName, user.ExpiresAt, user.RouterID, user.Email);
}

Result<void> deactivateUserRow(Store& store, std::string_view uuid) {
  return store.execute("UPDATE users SET is_active = 0 WHERE uuid = ?", uuid);
}

Result<std::int64_t> deactivateExpiredUserRows(Store& store) {
  auto connection = store.acquire();
  if (!connection) return std::unexpected(connection.error());
  auto statement = connection->prepare(
      "UPDATE users SET is_active = 0 WHERE is_active = 1 AND expires_at IS NOT NULL AND "
      "expires_at < datetime('now')");
  if (!statement) return std::unexpected(statement.error());
  auto done = statement->run();
  if (!done) return std::unexpected(done.error());
  // The count belongs to the connection, so it is read before the lease goes back.
  return static_cast<std::int64_t>(sqlite3_changes64(connection->handle()));
}

namespace {

// In one transaction: every key inactive, then `insertSql` run for each row that `eachRow` hands
// to its callback, bound by `bindRow`. A failure leaves the transaction uncommitted and its
// destructor rolls everything back. `unmapped`: the table is read through SQLite's bounded page
// cache, not the memory map, whose pages (every page of the table: the update reads them all)
// would count in the agent's resident memory.
template <typename Row, typename EachRow, typename Bind>
Result<void> replaceAllKeys(Store& store, bool unmapped, EachRow eachRow,
                            std::string_view insertSql, Bind bindRow) {
  auto connection = store.acquire();
  if (!connection) return std::unexpected(connection.error());
  std::optional<UnmappedReads> unmappedReads;
  if (unmapped) unmappedReads.emplace(*connection);
  auto transaction = Transaction::begin(*connection);
  if (!transaction) return std::unexpected(transaction.error());
  if (auto cleared = connection->exec("UPDATE users SET is_active = 0"); !cleared) return cleared;

  auto insert = connection->prepare(insertSql);
  if (!insert) return std::unexpected(insert.error());
  auto stored = eachRow([&](const Row& row) {
    bindRow(*insert, row);
    return insert->run();
  });
  if (!stored) return stored;
  return transaction->commit();
}

}  // namespace

Result<void> replaceActiveKeys(Store& store, const std::vector<BatchKey>& keys) {
  // The batch came whole in a request body of at most 64 MiB: the map's pages are its match.
  return replaceAllKeys<BatchKey>(
      store, false,
      [&keys](const auto& store) -> Result<void> {
        for (const auto& key : keys) {
          if (auto stored = store(key); !stored) return stored;
        }
        return {};
      },
      "INSERT OR REPLACE INTO users (uuid, expires_at, is_active, router_id, email) "
      "VALUES (?, ?, 1, ?, ?)",
      [](Statement& insert, const BatchKey& key) {
        insert.bind(1, key.UUID).bind(2, key.ExpiresAt).bind(3, key.RouterID).bind(4, key.Email);
      });
}

Result<void> replaceUsersFromPanel(Store& store, UserSpool& users) {
  return replaceAllKeys<User>(
      store, true, [&users](const auto& store) { return users.forEach(store); },
      "INSERT OR REPLACE INTO users (uuid, router_name, created_at, expires_at, is_active, "
      "router_id, email) VALUES (?, ?, ?, ?, 1, ?, ?)",
      [](Statement& insert, const User& user) {
        insert.bind(1, user.UUID)
            .bind(2, user.RouterName)
            .bind(3, user.CreatedAt)
            .bind(4, user.ExpiresAt)
            .bind(5, user.RouterID)
            .bind(6, user.Email);
      });
}

Result<std::int64_t> countKeys(Store& store) { return store.queryInt("SELECT COUNT(*) FROM users"); }

Result<std::int64_t> countActiveKeys(Store& store) {
  return store.queryInt("SELECT COUNT(*) FROM users WHERE is_active = 1");
}

}  // namespace tarvo
