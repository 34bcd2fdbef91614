/*
 * Runs the router document, the router table and the batch replacement of keys against a temporary
 * SQLite store. Tests put rows in through the code under test or by raw SQL, then check either the
 * returned value or the rows read back with SQL. Faults are made inside the database, by renaming
 * a table or adding a trigger, so error messages come from SQLite itself.
 */
#include "singbox/router_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "database/routers.h"
#include "database/users.h"
#include "temp_store.h"
#include "test_files.h"

namespace tarvo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class RouterConfigTest : public testing_support::TempStoreTest {
 protected:
  // Fields not set here keep their defaults, so a changed default that reaches the document breaks
  // the byte-exact test.
  void SetUp() override {
    TempStoreTest::SetUp();
    settings.Domain = "node.example.com";
    settings.ServerPort = 8443;
  }

  // A failed ASSERT leaves only this helper: the test is marked failed but its body runs on.
  void addKey(const std::string& uuid, const std::string& routerId, bool active = true) {
    User user;
    user.UUID = uuid;
    user.RouterID = routerId;
    ASSERT_TRUE(insertUserRow(store(), user).has_value());
    if (!active) {
      ASSERT_TRUE(deactivateUserRow(store(), uuid).has_value());
    }
  }

  SingBoxSection settings;
};

TEST_F(RouterConfigTest, TheDocumentIsByteExactAndStable) {
  addKey("key-1", "r1");
  auto document = generateRouterConfig(store(), settings, "r1");
  ASSERT_TRUE(document.has_value()) << document.error().message;
  EXPECT_EQ(*document, test_support::readTestFile("router_document.json"));
  // value_or turns a failed second call into a plain mismatch instead of reading a missing value.
  EXPECT_EQ(generateRouterConfig(store(), settings, "r1").value_or(""), *document);
}

TEST_F(RouterConfigTest, SettingsFlowIntoTheProxyOutbound) {
  addKey("key-1", "r1");
  settings.Domain = "";
  settings.WSPath = "/tunnel&x";
  auto document = generateRouterConfig(store(), settings, "r1");
  ASSERT_TRUE(document.has_value());
  EXPECT_THAT(*document, HasSubstr(R"("server": "",)"));
  EXPECT_THAT(*document, HasSubstr(R"("server_name": "")"));
  EXPECT_THAT(*document, HasSubstr(R"("path": "/tunnel\u0026x",)"));
}

TEST_F(RouterConfigTest, ARouterWithoutAnActiveKeyHasNoDocument) {
  // r2 has only a deactivated key and "nowhere" has none at all; both must give the same error.
  addKey("old", "r2", /*active=*/false);
  for (const char* id : {"r2", "nowhere"}) {
    auto document = generateRouterConfig(store(), settings, id);
    ASSERT_FALSE(document.has_value());
    EXPECT_EQ(document.error().message, std::string("no active user for router ") + id);
    EXPECT_EQ(document.error().kind, ErrorKind::NotFound);  // the handler's 404
  }
}

TEST_F(RouterConfigTest, AStoreThatCannotAnswerIsNotARouterWithoutAKey) {
  addKey("k1", "r1");
  exec("ALTER TABLE users RENAME TO hidden");
  auto document = generateRouterConfig(store(), settings, "r1");
  ASSERT_FALSE(document.has_value());
  EXPECT_EQ(document.error().message, "no such table: users");
  EXPECT_NE(document.error().kind, ErrorKind::NotFound);  // the handler's 500
}

TEST_F(RouterConfigTest, AnExpiredButActiveKeyIsStillServed) {
  User user;
  user.UUID = "late";
  user.RouterID = "r3";
  // Expired a day ago but never deactivated: the active flag decides here, not the expiry time.
  user.ExpiresAt = nowTime() - std::chrono::hours(24);
  ASSERT_TRUE(insertUserRow(store(), user).has_value());
  EXPECT_TRUE(generateRouterConfig(store(), settings, "r3").has_value());
}

class RoutersTest : public testing_support::TempStoreTest {};

TEST_F(RoutersTest, AReplacementIsWholeAndAVisitOnlyTouchesKnownRouters) {
  ASSERT_TRUE(replaceRouter(store(), "r1", "home", "10.0.0.5", "meta").has_value());
  // The empty name and metadata must overwrite "home" and "meta", not leave them standing.
  ASSERT_TRUE(replaceRouter(store(), "r1", "", "10.0.0.6", "").has_value());
  EXPECT_THAT(rows("SELECT name || '|' || last_ip || '|' || metadata FROM routers"),
              ElementsAre("|10.0.0.6|"));

  // Backdating makes the visit's new last_seen visible without waiting. The visit from "ghost"
  // succeeds yet adds no row.
  exec("UPDATE routers SET last_seen = '2020-01-01 00:00:00'");
  ASSERT_TRUE(recordRouterVisit(store(), "r1", "10.0.0.7").has_value());
  ASSERT_TRUE(recordRouterVisit(store(), "ghost", "10.0.0.7").has_value());
  EXPECT_THAT(rows("SELECT id || '|' || last_ip || '|' || (last_seen > '2020-01-01 00:00:00') "
                   "FROM routers"),
              ElementsAre("r1|10.0.0.7|1"));
}

TEST_F(RoutersTest, UnreadableRowsAreSkippedAndNullsReadAsEmpty) {
  // Row b has a NULL name and c an unparsable time, so both are dropped; a and d remain.
  exec(
      "INSERT INTO routers (id, name, last_seen, last_ip, metadata) VALUES "
      "('a', 'A', NULL, NULL, NULL), ('b', NULL, NULL, NULL, NULL), "
      "('c', 'C', 'not a time', NULL, NULL), ('d', 'D', '2025-03-01 12:00:00', '1.2.3.4', 'm')");
  auto routers = getRouters(store());
  ASSERT_TRUE(routers.has_value());
  ASSERT_EQ(routers->size(), 2u);
  EXPECT_EQ((*routers)[0], (Router{"a", "A", zeroTime(), "", ""}));
  EXPECT_EQ((*routers)[1].LastSeen, parseStoreTime("2025-03-01 12:00:00"));
}

class BatchTest : public testing_support::TempStoreTest {};

TEST_F(BatchTest, TheBatchReplacesTheActiveSetAllOrNothing) {
  exec(
      "INSERT INTO users (uuid, router_name, email) VALUES ('old', 'keep-name', 'o@x'), "
      "('kept', 'router-k', 'k@x')");
  // "kept" comes twice and its last entry wins. "old" is not in the batch, so it turns inactive
  // but keeps its name and email.
  ASSERT_TRUE(replaceActiveKeys(store(), {{"kept", std::nullopt, "r1", "first"},
                                          {"new", nowTime() + std::chrono::hours(1), "r2", ""},
                                          {"kept", std::nullopt, "r1", "second"}})
                  .has_value());
  EXPECT_THAT(rows("SELECT uuid || '|' || is_active || '|' || COALESCE(router_name, 'NULL') || "
                   "'|' || email FROM users ORDER BY uuid"),
              ElementsAre("kept|1|NULL|second", "new|1|NULL|", "old|0|keep-name|o@x"));

  std::vector<std::string> before = rows("SELECT uuid || is_active || email FROM users");
  // RAISE(ABORT) undoes only the failing statement, so an unchanged table shows that the whole
  // batch was rolled back, including the entries ahead of "bad".
  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON users WHEN NEW.uuid = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'rejected'); END");
  auto result = replaceActiveKeys(
      store(),
      {{"a", std::nullopt, "", ""}, {"b", std::nullopt, "", ""}, {"bad", std::nullopt, "", ""}});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "rejected");
  EXPECT_EQ(rows("SELECT uuid || is_active || email FROM users"), before);
}

}  // namespace
}  // namespace tarvo
