/*
 * Checks what creating, deleting and expiring a key leaves behind: the row in users, the event in
 * sync_queue and the generated config.json. A test first sets up its keys, often empties the list
 * of recorded calls with takeCalls(), makes the change and then compares all that should or should
 * not have moved. The failure cases matter as much as the successes, since a refused change must
 * leave the three in step.
 */
#include "keys/key_changes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "api/user_handlers.h"
#include "database/sync_queue.h"

namespace tarvo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class KeyChangesTest : public test_support::AgentFixture {
 protected:
  // The router name is built from user.UUID, not from the parameter, which has been moved from by
  // then. No expiry time is stored as NULL and means the key never expires.
  static User key(std::string uuid, std::optional<TimePoint> expires = std::nullopt) {
    User user;
    user.UUID = std::move(uuid);
    user.RouterName = "router-" + user.UUID;
    user.ExpiresAt = expires;
    return user;
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed read is
  // recorded as a test failure and yields an empty list.
  std::vector<SyncItem> events() {
    auto items = getPendingSyncItems(*agent().store);
    EXPECT_TRUE(items.has_value());
    return items ? *items : std::vector<SyncItem>{};
  }

  // A failed query gives -1, which no COUNT can return, so it cannot pass for a real result.
  std::int64_t count(const std::string& sql) { return agent().store->queryInt(sql).value_or(-1); }
};

TEST_F(KeyChangesTest, ACreatedKeyIsQueuedAndServed) {
  ASSERT_TRUE(createUser(agent(), key("k1")).has_value());
  EXPECT_THAT(events(), ElementsAre(SyncItem{1, "create_user", R"({"uuid":"k1"})"}));
  // The generated config is indented, so the searched text has a space after the colon, unlike the
  // compact event payload above.
  EXPECT_THAT(readFile("config.json"), HasSubstr(R"("uuid": "k1")"));
  EXPECT_THAT(takeCalls(), Not(IsEmpty()));
}

TEST_F(KeyChangesTest, ADuplicateKeyFailsWithoutEventOrRegeneration) {
  ASSERT_TRUE(createUser(agent(), key("k1")).has_value());
  // Drops the calls made by the first creation, so that the IsEmpty check below speaks only of the
  // second attempt.
  takeCalls();
  std::string before = readFile("config.json");

  auto result = createUser(agent(), key("k1"));
  ASSERT_FALSE(result.has_value());
  // The database's own message is passed on unchanged.
  EXPECT_EQ(result.error().message, "UNIQUE constraint failed: users.uuid");
  EXPECT_EQ(events().size(), 1u);
  EXPECT_THAT(takeCalls(), IsEmpty());
  EXPECT_EQ(readFile("config.json"), before);
}

TEST_F(KeyChangesTest, AChangeWhoseEventCannotBeQueuedLeavesNothingAndAnswers500) {
  ASSERT_TRUE(createUser(agent(), key("k1")).has_value());
  takeCalls();
  const std::string before = readFile("config.json");
  // Makes every later insert into sync_queue abort. It is installed after k1 is created, because
  // that creation queues an event itself. The key change and its event must then fail together.
  ASSERT_TRUE(agent().store->exec("CREATE TRIGGER refuse BEFORE INSERT ON sync_queue "
                                  "BEGIN SELECT RAISE(ABORT, 'queue full'); END"));
  Request create;
  create.body = R"({"uuid":"k2"})";
  Request remove;
  remove.params = {{"uuid", "k1"}};
  // Elements of a braced list are evaluated in order, so the create request runs before the delete
  // request.
  const Response answers[] = {createUserHandler(agent(), create),
                              deleteUserHandler(agent(), remove)};
  for (const Response& answer : answers) {
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, R"({"error":"queue full"})");
  }
  // No new key, the old one still active, one event (k1's creation), sing-box left alone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE uuid = 'k2'"), 0);
  EXPECT_EQ(count("SELECT is_active FROM users WHERE uuid = 'k1'"), 1);
  EXPECT_EQ(events().size(), 1u);
  EXPECT_THAT(takeCalls(), IsEmpty());
  EXPECT_EQ(readFile("config.json"), before);
}

TEST_F(KeyChangesTest, DeletingAnUnknownKeySucceedsQueuesAndRegenerates) {
  ASSERT_TRUE(deleteUser(agent(), "nobody").has_value());
  // The event is queued although no row matched, so the first item in the queue is this deletion.
  EXPECT_THAT(events(), ElementsAre(SyncItem{1, "delete_user", R"({"uuid":"nobody"})"}));
  EXPECT_TRUE(exists("config.json"));
}

TEST_F(KeyChangesTest, ADeletedKeyStaysStoredButIsNoLongerServed) {
  ASSERT_TRUE(createUser(agent(), key("k1")).has_value());
  ASSERT_TRUE(deleteUser(agent(), "k1").has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE uuid = 'k1' AND is_active = 0"), 1);
  // Searching for k1 without quotes also rules out the router name router-k1.
  EXPECT_THAT(readFile("config.json"), Not(HasSubstr("k1")));
}

TEST_F(KeyChangesTest, ExpiryDeactivatesOnlyExpiredKeysAndRegenerates) {
  // An hour on either side keeps the outcome independent of how long the test takes.
  auto past = nowTime() - std::chrono::hours(1);
  auto future = nowTime() + std::chrono::hours(1);
  ASSERT_TRUE(createUser(agent(), key("never")).has_value());
  ASSERT_TRUE(createUser(agent(), key("later", future)).has_value());
  ASSERT_TRUE(createUser(agent(), key("gone", past)).has_value());
  // An expired key is not served even before the expiry check runs.
  EXPECT_THAT(readFile("config.json"), Not(HasSubstr("\"gone\"")));
  takeCalls();

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(checkExpiredKeys(agent()).has_value());
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("Deactivated 1 expired keys\n"));
  // The config was already written without "gone" when that key was created, so generating it
  // again gives the same text and no reload is needed.
  EXPECT_THAT(log, HasSubstr("Config unchanged, skipping reload"));
  // The two left are "never" and "later".
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE is_active = 1"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE uuid = 'never' AND expires_at IS NULL"), 1);
  EXPECT_EQ(events().size(), 3u);  // expiry queues no event

  // Nothing left to expire: no log line, no regeneration.
  ::testing::internal::CaptureStderr();
  // The expired key is already inactive, so the second run finds none to deactivate and must stay
  // silent.
  ASSERT_TRUE(checkExpiredKeys(agent()).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace tarvo
