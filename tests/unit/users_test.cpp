/*
 * Runs the calls on the users table against a temporary SQLite store and checks which rows count
 * as live keys and how their columns read back. Tests seed rows either with raw SQL, which can
 * hold NULLs and malformed times, or through insertUserRow, then read them with activeUsers. That
 * listing is the yardstick for the lean key query, the piecewise reader and the cursor, which have
 * to give the same rows in the same order. The remaining tests cover deactivation, expiry and the
 * error texts passed up from the database.
 */
#include "database/users.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "active_keys_helpers.h"
#include "temp_store.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing_support::activeKeys;
using testing_support::activeUsers;

class UsersTest : public testing_support::TempStoreTest {};

// The text has to be a readable store time, because the parse result is dereferenced without a
// check.
TimePoint at(std::string_view storeText) { return *parseStoreTime(storeText); }

// Sorted, so tests that compare through this helper say nothing about row order; the order tests
// collect the keys themselves.
std::vector<std::string> keysOf(const std::vector<User>& users) {
  std::vector<std::string> keys;
  for (const auto& user : users) keys.push_back(user.UUID);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Sets just the key and its expiry. An empty optional means the key never expires, and the other
// fields keep their defaults.
User key(std::string uuid, std::optional<TimePoint> expires) {
  User user;
  user.UUID = std::move(uuid);
  user.ExpiresAt = expires;
  return user;
}

TEST_F(UsersTest, ListsOnlyActiveKeysThatHaveNotExpired) {
  exec(
      "INSERT INTO users (uuid, expires_at, is_active) VALUES "
      "('past', '2000-01-01 00:00:00', 1), "
      "('never', NULL, 1), "
      "('future', '2099-01-01 00:00:00', 1), "
      "('off-future', '2099-01-01 00:00:00', 0), "
      "('off-never', NULL, 0)");
  // A zero-time expiry is a real time long gone, not "no expiry".
  ASSERT_TRUE(insertUserRow(store(), key("zero", zeroTime())));
  // Shows that the zero time was stored as text and not as NULL, so the key's absence from the
  // list below comes from its expiry.
  EXPECT_THAT(rows("SELECT expires_at FROM users WHERE uuid = 'zero'"),
              ElementsAre("0001-01-01 00:00:00"));

  auto users = activeUsers(store());
  ASSERT_TRUE(users) << users.error().message;
  EXPECT_THAT(keysOf(*users), ElementsAre("future", "never"));
  for (const auto& user : *users) {
    EXPECT_TRUE(user.IsActive);
    if (user.UUID == "never") {
      EXPECT_EQ(user.ExpiresAt, std::nullopt);
    } else {
      EXPECT_EQ(user.ExpiresAt, at("2099-01-01 00:00:00"));
    }
  }
}

// The first check is on the Result and the second on the vector inside it: an empty table has to
// succeed with no rows, not fail.
TEST_F(UsersTest, NoKeysIsAnEmptyListAndNoError) {
  auto users = activeUsers(store());
  ASSERT_TRUE(users) << users.error().message;
  EXPECT_TRUE(users->empty());
}

TEST_F(UsersTest, InsertedKeyReadsBackFieldByField) {
  User user;
  user.UUID = "5f2b1c3e-0000-4000-8000-000000000001";
  user.RouterName = "office";
  user.ExpiresAt = at("2099-03-01 12:00:00") + 500ms;  // the fraction is not kept
  user.RouterID = "r-1";
  user.Email = "a@example.com";
  // Stored times have whole seconds. A row created at 12:00:00.7 reads back as 12:00:00, which
  // would be earlier than an unrounded start time and fail the lower bound.
  TimePoint before = std::chrono::floor<std::chrono::seconds>(nowTime());
  ASSERT_TRUE(insertUserRow(store(), user));

  EXPECT_THAT(rows("SELECT expires_at || '|' || is_active FROM users"),
              ElementsAre("2099-03-01 12:00:00|1"));
  auto users = activeUsers(store());
  ASSERT_TRUE(users) << users.error().message;
  ASSERT_EQ(users->size(), 1u);
  const User& got = users->front();
  EXPECT_GE(got.CreatedAt, before);
  EXPECT_LE(got.CreatedAt, nowTime());
  // The creation time is set by the insert and can't be known in advance, so it is bounded above
  // and then copied from the row. The other fields are compared with fixed values.
  User expected = user;
  expected.ExpiresAt = at("2099-03-01 12:00:00");
  expected.CreatedAt = got.CreatedAt;
  expected.IsActive = true;
  EXPECT_EQ(got, expected);
}

TEST_F(UsersTest, EmptyTextsAreStoredAsEmptyNotNull) {
  ASSERT_TRUE(insertUserRow(store(), key("k", std::nullopt)));
  // quote() writes an empty text as two quote marks and NULL as the bare word, so three empty
  // texts and a missing expiry give six marks followed by NULL.
  EXPECT_THAT(rows("SELECT quote(router_name) || quote(router_id) || quote(email) || "
                   "quote(expires_at) FROM users"),
              ElementsAre("''''''NULL"));
}

TEST_F(UsersTest, NullColumnsReadAsEmptyTextAndZeroCreationTime) {
  exec(
      "INSERT INTO users (uuid, created_at, router_name, router_id, email) "
      "VALUES ('bare', NULL, NULL, NULL, NULL)");
  auto users = activeUsers(store());
  ASSERT_TRUE(users) << users.error().message;
  // CreatedAt stays at its default here, so the comparison also pins what a NULL created_at reads
  // as.
  User expected = key("bare", std::nullopt);
  expected.IsActive = true;
  EXPECT_THAT(*users, ElementsAre(expected));
}

TEST_F(UsersTest, RowsWithUnreadableTimesAreSkipped) {
  // One unreadable time drops its own row without failing the listing. Other spellings are
  // accepted: a bare date reads as midnight, and 10:00 at +02:00 becomes 08:00 in store time.
  exec(
      "INSERT INTO users (uuid, created_at, expires_at) VALUES "
      "('bad-created', 'yesterday', NULL), "
      "('bad-expiry', '2025-01-01 00:00:00', 'some day'), "
      "('iso-expiry', '2025-01-01', '2099-01-01T10:00:00+02:00'), "
      "('good', '2025-01-01 00:00:00', NULL)");
  // A row without a uuid is left out of the listing too.
  exec("INSERT INTO users (uuid) VALUES (NULL)");
  auto users = activeUsers(store());
  ASSERT_TRUE(users) << users.error().message;
  EXPECT_THAT(keysOf(*users), ElementsAre("good", "iso-expiry"));
  for (const auto& user : *users) {
    EXPECT_EQ(user.CreatedAt, at("2025-01-01 00:00:00"));
    if (user.UUID == "iso-expiry") {
      EXPECT_EQ(user.ExpiresAt, at("2099-01-01 08:00:00"));
    }
  }
}

TEST_F(UsersTest, TheLeanKeyQueryListsTheSameRowsInTheSameOrder) {
  exec(
      "INSERT INTO users (uuid, created_at, expires_at, router_name, is_active) VALUES "
      "('b', '2025-01-01 00:00:00', NULL, 'router-b', 1), "
      "('bad-created', 'yesterday', NULL, 'x', 1), "
      "('a', '2025-01-01 00:00:00', '2099-01-01 00:00:00', NULL, 1), "
      "('expired', '2025-01-01 00:00:00', '2001-01-01 00:00:00', 'y', 1), "
      "('off', '2025-01-01 00:00:00', NULL, 'z', 0), "
      "('bad-expiry', '2025-01-01 00:00:00', 'some day', 'w', 1)");
  // Both results keep their order, and 'b' was inserted before 'a', so sorting by uuid would show
  // up as a failure.
  auto users = activeUsers(store());
  auto keys = activeKeys(store());
  ASSERT_TRUE(users && keys);
  std::vector<ActiveKey> expected;
  for (const auto& user : *users) expected.push_back(ActiveKey{user.UUID, user.RouterName});
  EXPECT_EQ(*keys, expected);
  // Fixed values as well, since two queries that were wrong in the same way would still agree with
  // each other. The NULL router name of 'a' reads as empty text.
  EXPECT_THAT(*keys, ElementsAre(ActiveKey{"b", "router-b"}, ActiveKey{"a", ""}));
}

// The listing's reader: its count is the rows it then hands out, the same rows in the same order
// as when read whole, whatever the pieces, from the snapshot it opened on.
TEST_F(UsersTest, TheListingReaderCountsTheRowsItHandsOutFromOneSnapshot) {
  // Of the eight rows, three are listed: 'b', 'a' and 'c'. A NULL created_at does not disqualify
  // 'c', while the unreadable 'yesterday' does drop its row.
  exec(
      "INSERT INTO users (uuid, created_at, expires_at, router_name, is_active) VALUES "
      "('b', '2025-01-01 00:00:00', NULL, 'router-b', 1), "
      "('bad-created', 'yesterday', NULL, 'x', 1), "
      "('a', '2025-01-01 00:00:00', '2099-01-01 00:00:00', NULL, 1), "
      "('expired', '2025-01-01 00:00:00', '2001-01-01 00:00:00', 'y', 1), "
      "('off', '2025-01-01 00:00:00', NULL, 'z', 0), "
      "('bad-expiry', '2025-01-01 00:00:00', 'some day', 'w', 1), "
      "('c', NULL, NULL, NULL, 1)");
  exec("INSERT INTO users (uuid) VALUES (NULL)");
  auto expected = activeUsers(store());
  ASSERT_TRUE(expected);
  ASSERT_EQ(expected->size(), 3u);
  std::vector<std::string> order;
  for (const auto& user : *expected) order.push_back(user.UUID);
  EXPECT_THAT(order, ElementsAre("b", "a", "c"));  // the store's row order

  auto reader = ActiveUserReader::open(store());
  ASSERT_TRUE(reader) << reader.error().message;
  EXPECT_EQ(reader->count(), expected->size());
  // Changed after the reader opened: its answer stays as it counted it.
  ASSERT_TRUE(deactivateUserRow(store(), "b"));
  ASSERT_TRUE(insertUserRow(store(), key("late", std::nullopt)));
  std::vector<User> handed;
  // Each read resumes after the last row handed out, and a false result means nothing is left. The
  // limit of ten turns a reader that never finishes into a failure instead of a hang.
  for (int pieces = 1;; ++pieces) {
    ASSERT_LE(pieces, 10);
    auto more = reader->read([&handed](const User& user) {
      handed.push_back(user);
      return false;  // one row a piece
    });
    ASSERT_TRUE(more) << more.error().message;
    if (!*more) break;
  }
  // Turning 'b' off and adding 'late' leaves three live keys in the table, so the count alone
  // could not reveal a lost snapshot. Comparing the rows does.
  EXPECT_EQ(handed, *expected);
  // Of the rows handed out only 'a' expires; the expired and unreadable ones do not count.
  EXPECT_EQ(reader->earliestExpiry(), "2099-01-01 00:00:00");
  // The value depends on the clock, so just the length of the store's time format is checked.
  EXPECT_EQ(reader->now().size(), std::string_view("2026-01-01 00:00:00").size());
}

// The regeneration's cursor hands out the listing's rows, in its order, one at a time.
TEST_F(UsersTest, TheKeyCursorHandsOutTheActiveKeysInOrder) {
  exec(
      "INSERT INTO users (uuid, created_at, expires_at, router_name, is_active) VALUES "
      "('b', '2025-01-01 00:00:00', NULL, 'router-b', 1), "
      "('bad-created', 'yesterday', NULL, 'x', 1), "
      "('a', '2025-01-01 00:00:00', '2099-01-01 00:00:00', NULL, 1), "
      "('expired', '2025-01-01 00:00:00', '2001-01-01 00:00:00', 'y', 1), "
      "('c', NULL, NULL, 'router-c', 1)");
  auto users = activeUsers(store());
  ASSERT_TRUE(users);
  std::vector<ActiveKey> expected;
  for (const auto& user : *users) expected.push_back(ActiveKey{user.UUID, user.RouterName});
  ASSERT_EQ(expected.size(), 3u);
  auto cursor = ActiveKeyCursor::open(store());
  ASSERT_TRUE(cursor) << cursor.error().message;
  std::vector<ActiveKey> handed;
  for (;;) {
    // Two layers: the Result carries a database error, and a null pointer inside a successful one
    // marks the end. The row is copied before the next call, so the test does not rely on how long
    // the cursor keeps it.
    auto key = cursor->next();
    ASSERT_TRUE(key) << key.error().message;
    if (*key == nullptr) break;
    handed.push_back(**key);
  }
  EXPECT_EQ(handed, expected);
  // Asking again past the end gives null once more, not an error or a restart.
  auto after = cursor->next();
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, nullptr);

  exec("DELETE FROM users");
  auto empty = ActiveKeyCursor::open(store());
  ASSERT_TRUE(empty);
  auto none = empty->next();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
}

// The two emails differ so that the last check can tell which row survived: the failed insert must
// not overwrite the first.
TEST_F(UsersTest, DuplicateKeyFailsWithTheDatabaseText) {
  User first = key("dup", std::nullopt);
  first.Email = "first@example.com";
  ASSERT_TRUE(insertUserRow(store(), first));
  User second = key("dup", at("2099-01-01 00:00:00"));
  second.Email = "second@example.com";
  auto inserted = insertUserRow(store(), second);
  ASSERT_FALSE(inserted);
  EXPECT_EQ(inserted.error().message, "UNIQUE constraint failed: users.uuid");
  EXPECT_THAT(rows("SELECT email FROM users"), ElementsAre("first@example.com"));
}

TEST_F(UsersTest, DeactivatedKeyStaysAsARowButIsNotListed) {
  ASSERT_TRUE(insertUserRow(store(), key("a", std::nullopt)));
  ASSERT_TRUE(insertUserRow(store(), key("b", std::nullopt)));
  ASSERT_TRUE(deactivateUserRow(store(), "a"));
  // Deactivating an unknown key succeeds and changes nothing, so success does not prove that the
  // key existed.
  EXPECT_TRUE(deactivateUserRow(store(), "not-there"));

  EXPECT_THAT(rows("SELECT uuid || '=' || is_active FROM users ORDER BY uuid"),
              ElementsAre("a=0", "b=1"));
  auto users = activeUsers(store());
  ASSERT_TRUE(users) << users.error().message;
  EXPECT_THAT(keysOf(*users), ElementsAre("b"));
}

TEST_F(UsersTest, ExpiryCheckCountsOnlyActiveExpiredKeys) {
  exec(
      "INSERT INTO users (uuid, expires_at, is_active) VALUES "
      "('expired', '2000-01-01 00:00:00', 1), "
      "('zero', '0001-01-01 00:00:00', 1), "
      "('already-off', '2000-01-01 00:00:00', 0), "
      "('never', NULL, 1), "
      "('future', '2099-01-01 00:00:00', 1)");
  auto changed = deactivateExpiredUserRows(store());
  ASSERT_TRUE(changed) << changed.error().message;
  // Counts 'expired' and 'zero'. The row that was already off is past its expiry too but is not
  // counted again.
  EXPECT_EQ(*changed, 2);
  EXPECT_THAT(rows("SELECT uuid FROM users WHERE is_active = 1 ORDER BY uuid"),
              ElementsAre("future", "never"));

  // The first run cleared is_active on the expired rows, so a repeat finds none to change.
  changed = deactivateExpiredUserRows(store());
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_EQ(*changed, 0);
}

TEST_F(UsersTest, DatabaseErrorsComeBackUnchanged) {
  exec("DROP TABLE users");
  auto users = activeUsers(store());
  ASSERT_FALSE(users);
  EXPECT_EQ(users.error().message, "no such table: users");
  auto inserted = insertUserRow(store(), key("k", std::nullopt));
  ASSERT_FALSE(inserted);
  EXPECT_EQ(inserted.error().message, "no such table: users");

  // Closing comes last because dropping the table needs an open store. From here the error is the
  // closed store's own text, no longer the missing table's.
  store().close();
  auto deactivated = deactivateUserRow(store(), "k");
  ASSERT_FALSE(deactivated);
  EXPECT_EQ(deactivated.error().message, "sql: database is closed");
  auto expired = deactivateExpiredUserRows(store());
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message, "sql: database is closed");
}

}  // namespace
}  // namespace tarvo
