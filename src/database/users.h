#pragma once
// User keys in the store: the record, the active-key query and the key row statements.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time_text.h"
#include "database/store.h"

namespace tarvo {

// One key as the store, the API and the panel's key list carry it.
struct User {
  std::string UUID;
  std::string RouterName;
  TimePoint CreatedAt = zeroTime();
  // nullopt: no expiry (NULL in the store), the key never expires. Written in JSON as the zero
  // time, like an expiry that was never set.
  std::optional<TimePoint> ExpiresAt;
  bool IsActive = false;
  std::string RouterID;
  std::string Email;

  bool operator==(const User&) const = default;
};

// Keys that may connect now: active and not expired (NULL expiry never expires), in the store's
// row order. Rows that cannot be read are skipped; a failed step, at any row, is an error.
// Read from one snapshot of the store, counted before the first is handed out: the key listing
// writes its answer as it goes, and the count comes first. Holds a pooled connection, with a
// read transaction open on it, until destroyed.
class ActiveUserReader {
 public:
  static Result<ActiveUserReader> open(Store& store);
  ActiveUserReader(ActiveUserReader&&) noexcept;
  ActiveUserReader& operator=(ActiveUserReader&&) noexcept;
  ~ActiveUserReader();

  std::size_t count() const { return count_; }
  // The store's "now" both passes compare expiries with, as datetime('now') writes it.
  const std::string& now() const;
  // The smallest expiry text among the rows handed out so far ("" when none has one): the same
  // query lists the same rows while the table is unchanged and the store's "now" text stays at
  // or above now() and below this.
  const std::string& earliestExpiry() const;
  // Hands the next rows, one reused record each, to `visit` until it returns false or `count()`
  // rows have been handed out in all; returns whether rows remain.
  Result<bool> read(const std::function<bool(const User&)>& visit);

 private:
  struct Cursor;
  explicit ActiveUserReader(std::unique_ptr<Cursor> cursor, std::size_t count);
  std::unique_ptr<Cursor> cursor_;
  std::size_t count_ = 0;
  std::size_t handed_ = 0;
};

// One active key's row as the store holds it, for a caller that writes it out as it is: texts
// in SQLite's own memory, valid until the next row; the two times as stored ("" for NULL),
// already known to be of a form parseStoreTime reads.
struct ActiveUserRow {
  std::string_view UUID;
  std::string_view RouterName;
  std::string_view CreatedAt;
  std::string_view ExpiresAt;
  bool IsActive = false;
  std::string_view RouterID;
  std::string_view Email;
};

// What one scan of the active keys saw besides the rows.
struct ActiveUsersScan {
  std::size_t count = 0;
  std::string now;             // the store's "now" the expiries were compared with
  std::string earliestExpiry;  // the smallest expiry text among the rows, "" when none has one
};

// The rows of ActiveUserReader, in its order, in one pass of one statement (one snapshot of the
// store), handed to `visit` as they are read; an error from `visit` or a failed step ends the
// scan and is its result. Rows that cannot be read are skipped. Reads bypass the memory map, as
// the cursors do.
Result<ActiveUsersScan> scanActiveUsers(
    Store& store, const std::function<Result<void>(const ActiveUserRow&)>& visit);

// What the server document needs of an active key.
struct ActiveKey {
  std::string UUID;
  std::string RouterName;
  bool operator==(const ActiveKey&) const = default;
};

// The same rows as ActiveUserReader, in the same order, with only the key and its router name,
// one at a time: the regeneration reads every active key on each run and writes them out as it
// goes, never holding every key. Reads bypass the memory map (its pages would stay in the
// agent's resident memory). Holds a pooled connection until destroyed.
class ActiveKeyCursor {
 public:
  // Runs the query up to its first row: the query failing is an error here, before any key is
  // handed out.
  static Result<ActiveKeyCursor> open(Store& store);
  ActiveKeyCursor(ActiveKeyCursor&&) noexcept;
  ActiveKeyCursor& operator=(ActiveKeyCursor&&) noexcept;
  ~ActiveKeyCursor();

  // The next readable row in one reused record, nullptr when there are no more, or the
  // store's error: a failed step never passes for the end of the keys.
  Result<const ActiveKey*> next();

 private:
  struct State;
  explicit ActiveKeyCursor(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Inserts a new key row (uuid, router_name, expires_at, router_id, email); an existing key fails
// with the database's primary-key error.
Result<void> insertUserRow(Store& store, const User& user);
// is_active = 0 for the key; a key that is not there is no error.
Result<void> deactivateUserRow(Store& store, std::string_view uuid);
// Deactivates active keys whose expiry has passed; returns how many rows changed.
Result<std::int64_t> deactivateExpiredUserRows(Store& store);

// One element of a batch replacement.
struct BatchKey {
  std::string UUID;
  std::optional<TimePoint> ExpiresAt;  // nullopt: never expires (NULL)
  std::string RouterID;
  std::string Email;
};

// In one transaction: deactivates every key, then inserts or replaces each element whole as an
// active key (a key given twice ends as its later element). All or nothing.
Result<void> replaceActiveKeys(Store& store, const std::vector<BatchKey>& keys);

class UserSpool;

// The panel's key list, in one transaction: deactivates every key, then inserts or replaces each
// record whole (router name, times, router, e-mail) as an active key, in list order; a key listed
// twice ends as its later record. All or nothing. The list is read back from its file a batch at
// a time, and the table without the memory map, so a million keys cost no more memory than ten.
Result<void> replaceUsersFromPanel(Store& store, UserSpool& users);

// Counts for the status answers: every key row, and the rows with is_active = 1.
Result<std::int64_t> countKeys(Store& store);
Result<std::int64_t> countActiveKeys(Store& store);

}  // namespace tarvo
