#include "api/user_listing.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <string>

#include "active_keys_helpers.h"
#include "api/record_json.h"
#include "clock_vfs.h"
#include "common/json_writer.h"
#include "common/time_text.h"
#include "database/users.h"
#include "fake_clock.h"
#include "temp_store.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;

class UserListingTest : public testing_support::TempStoreTest {
 protected:
  void SetUp() override {
    TempStoreTest::SetUp();
    cache_ = std::make_shared<UserListingCache>(*clock_);
  }

  // The whole answer, its pieces joined.
  static std::string body(Response response) {
    EXPECT_EQ(response.status, 200);
    if (!response.stream) return response.body;
    std::string all, piece;
    for (bool more = true; more;) {
      auto next = response.stream(piece);
      EXPECT_TRUE(next) << next.error().message;
      if (!next) break;
      all += piece;
      more = *next;
    }
    return all;
  }

  // What a listing made afresh gives now.
  std::string fresh() {
    auto cache = std::make_shared<UserListingCache>(*clock_);
    return body(cache->answer(store()));
  }

  // The listing's clock; the store's "now" is the system's unless a test says otherwise.
  const Clock* clock_ = &systemClock();
  std::shared_ptr<UserListingCache> cache_;
};

// Every kind of write to the key table, by the store's own statements or by hand, is in the
// next answer; so is nothing changing.
TEST_F(UserListingTest, EachChangeOfTheKeyTableIsInTheNextAnswer) {
  exec(
      "INSERT INTO users (uuid, created_at, expires_at, router_name, email) VALUES "
      "('a', '2025-01-01 00:00:00', NULL, 'r1', 'a@example.com'), "
      "('b', '2025-01-02 00:00:00', '2099-01-01 00:00:00', NULL, '')");
  const char* changes[] = {
      "SELECT 1",  // none
      "INSERT INTO users (uuid, created_at) VALUES ('c', '2025-01-03 00:00:00')",
      "UPDATE users SET email = 'new@example.com' WHERE uuid = 'a'",
      "UPDATE users SET is_active = 0 WHERE uuid = 'b'",
      "UPDATE users SET expires_at = '2001-01-01 00:00:00' WHERE uuid = 'c'",
      "BEGIN; UPDATE users SET email = 'dropped'; ROLLBACK",
      "DELETE FROM users",
      "INSERT INTO users (uuid, created_at) VALUES ('d', '2025-01-04 00:00:00')",
  };
  ASSERT_EQ(body(cache_->answer(store())), fresh());
  for (const char* change : changes) {
    SCOPED_TRACE(change);
    exec(change);
    const std::string expected = fresh();
    EXPECT_EQ(body(cache_->answer(store())), expected);
    EXPECT_EQ(body(cache_->answer(store())), expected);
  }
  EXPECT_EQ(body(cache_->answer(store())),
            "{\"count\":1,\"users\":[{\"uuid\":\"d\",\"router_name\":\"\",\"created_at\":"
            "\"2025-01-04T00:00:00Z\",\"expires_at\":\"0001-01-01T00:00:00Z\",\"is_active\":true,"
            "\"router_id\":\"\",\"email\":\"\"}]}");
}

// The kept bytes are what is sent while nothing the agent writes changed: a write by another
// program, which the agent's hooks do not see, shows only once the agent writes again.
TEST_F(UserListingTest, KeptBytesAreSentUntilTheAgentWritesTheKeyTable) {
  exec("INSERT INTO users (uuid, created_at) VALUES ('a', '2025-01-01 00:00:00')");
  const std::string first = body(cache_->answer(store()));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(store().path().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "INSERT INTO users (uuid) VALUES ('outside')", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  sqlite3_close(other);
  EXPECT_EQ(body(cache_->answer(store())), first);
  exec("INSERT INTO users (uuid) VALUES ('inside')");
  const std::string after = body(cache_->answer(store()));
  EXPECT_NE(after.find("\"outside\""), std::string::npos);
  EXPECT_NE(after.find("\"inside\""), std::string::npos);
}

// The listing and the store's datetime('now') on one test clock.
class UserListingExpiryTest : public UserListingTest {
 protected:
  UserListingExpiryTest() {
    clock_ = &testClock_;
    storeOptions_.vfs = vfs_.name();
  }
  testing_support::FakeClock testClock_{testing_support::utcTime(2026, 12, 14, 12)};
  testing_support::ClockVfs vfs_{testClock_};
};

// A listed key whose expiry passes leaves the answer with no write to the table.
TEST_F(UserListingExpiryTest, AKeyLeavesTheAnswerWhenItsExpiryPasses) {
  const std::string soon = toStoreText(testClock_.now() + 2s);
  exec("INSERT INTO users (uuid, expires_at) VALUES ('soon', '" + soon + "'), ('never', NULL)");
  ASSERT_NE(body(cache_->answer(store())).find("\"soon\""), std::string::npos);
  testClock_.advance(1s);
  ASSERT_NE(body(cache_->answer(store())).find("\"soon\""), std::string::npos);
  testClock_.advance(1s);  // the expiry's second: no longer active
  const std::string after = body(cache_->answer(store()));
  EXPECT_EQ(after.find("\"soon\""), std::string::npos);
  EXPECT_NE(after.find("\"never\""), std::string::npos);
  EXPECT_EQ(after, fresh());
}

// What the key records give, written as any record is: the answer's bytes, whatever the path.
std::string reference(Store& store) {
  auto users = testing_support::activeUsers(store);
  EXPECT_TRUE(users) << users.error().message;
  if (!users) return "";
  JsonWriter json;
  json.beginObject().member("count", static_cast<std::int64_t>(users->size())).key("users");
  if (users->empty()) {
    json.null();
  } else {
    json.beginArray();
    for (const User& user : *users) writeUser(json, user);
    json.endArray();
  }
  json.endObject();
  return json.take();
}

TEST_F(UserListingTest, TheAnswerIsWhatTheKeyRecordsGive) {
  EXPECT_EQ(body(cache_->answer(store())), R"({"count":0,"users":null})");
  EXPECT_EQ(reference(store()), R"({"count":0,"users":null})");
  // Texts to escape, times in every form the store may hold, NULLs, and rows not listed.
  exec(R"SQL(
    INSERT INTO users (uuid, router_name, created_at, expires_at, router_id, email) VALUES
      ('plain', 'r', '2025-01-02 03:04:05', '2099-12-31 23:59:59', 'r1', 'a@x'),
      ('esc"\<>&', 'line' || char(10) || 'tab' || char(9) || char(1), '2025-03-01T12:34:56.25Z',
       '2099-01-01 02:59:59+03:00', 'é €', char(8232)),
      ('nulls', NULL, NULL, NULL, NULL, NULL),
      ('forms', '', '2025-03-01', '2099-03-01T12:34', '', ''),
      ('bad-utf8', CAST(X'61FF62' AS TEXT), '2025-01-01 00:00:00', NULL, '', ''),
      ('expired', 'x', '2025-01-01 00:00:00', '2001-01-01 00:00:00', '', '');
    INSERT INTO users (uuid, is_active) VALUES ('inactive', 0);
    INSERT INTO users (uuid, created_at) VALUES ('unreadable', 'yesterday');
  )SQL");
  const std::string want = reference(store());
  EXPECT_EQ(want.rfind(R"({"count":5,"users":[{"uuid":"plain",)", 0), 0u) << want;
  EXPECT_EQ(body(cache_->answer(store())), want);  // fresh
  EXPECT_EQ(body(cache_->answer(store())), want);  // kept
}

// A listing is made whole before it is sent, so it is kept even when its client goes away
// after the first piece; many keys span many pieces.
TEST_F(UserListingTest, AListingIsKeptWholeWhateverItsClientDoes) {
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
      "INSERT INTO users (uuid, created_at, email) "
      "SELECT printf('key-%05d', i), '2025-01-01 00:00:00', printf('user%d@example.com', i) "
      "FROM n");
  const std::string want = reference(store());
  {
    Response cut = cache_->answer(store());
    std::string piece;
    ASSERT_TRUE(cut.stream);
    auto more = cut.stream(piece);
    ASSERT_TRUE(more && *more);
    EXPECT_EQ(piece, want.substr(0, piece.size()));
  }
  EXPECT_EQ(body(cache_->answer(store())), want);
  EXPECT_EQ(body(cache_->answer(store())), want);
  EXPECT_EQ(want.rfind("{\"count\":10000,", 0), 0u);
}

}  // namespace
}  // namespace tarvo
