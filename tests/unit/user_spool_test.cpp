/*
 * Exercises a list of keys that is appended to a file and read back through a visitor function.
 * Tests get a temporary directory of their own, removed afterwards, and readBack collects what
 * forEach hands out so that complete lists can be compared. Reading must leave the list as it was,
 * while clearing must empty it and leave the same object ready for new keys.
 */
#include "database/user_spool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fake_clock.h"

namespace tarvo {
namespace {

class UserSpoolTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "user_spool_test.XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so pattern holds the real path only after this call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::vector<User> readBack(UserSpool& spool) {
    std::vector<User> users;
    auto read = spool.forEach([&users](const User& user) -> Result<void> {
      users.push_back(user);
      return {};
    });
    EXPECT_TRUE(read) << read.error().message;
    return users;
  }

  std::filesystem::path dir_;
};

User key(std::string uuid, std::string email = "") {
  User user;
  user.UUID = std::move(uuid);
  user.RouterName = "router of " + user.UUID;
  user.CreatedAt = testing_support::utcTime(2026, 1, 2, 3, 4, 5);
  // The single odd microsecond at the end would be lost if times were cut to seconds or
  // milliseconds.
  user.ExpiresAt = TimePoint(std::chrono::microseconds(1'893'456'000'000'001));
  user.IsActive = true;
  user.RouterID = "r";
  user.Email = std::move(email);
  return user;
}

TEST_F(UserSpoolTest, KeysComeBackWholeAndInOrderAcrossBatches) {
  auto spool = UserSpool::create(dir_);
  ASSERT_TRUE(spool) << spool.error().message;
  std::vector<User> written;
  // Enough keys to span several batches; one text larger than a batch, texts with any bytes.
  for (int i = 0; i < 5000; ++i) {
    User user = key("k" + std::to_string(i), i == 1234 ? std::string(700 * 1024, 'e') : "e");
    if (i % 3 == 0) user.ExpiresAt.reset();
    // Steps of 3 and 7 meet at multiples of 21, so keys with either, both or neither of these
    // times changed are written.
    if (i % 7 == 0) user.CreatedAt = zeroTime();
    // The explicit length of 8 keeps the zero byte and the text after it; without it the string
    // would end at "nul".
    if (i == 4999) user.RouterName = std::string("nul\0byte", 8);
    written.push_back(user);
    ASSERT_TRUE(spool->append(user));
  }
  EXPECT_EQ(spool->size(), 5000u);
  EXPECT_EQ(readBack(*spool), written);
  // Read again, the same; the file has no name in the directory.
  EXPECT_EQ(readBack(*spool), written);
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

TEST_F(UserSpoolTest, ClearStartsTheListAgain) {
  auto spool = UserSpool::create(dir_);
  ASSERT_TRUE(spool);
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(spool->append(key("old" + std::to_string(i))));
  ASSERT_TRUE(spool->clear());
  EXPECT_EQ(spool->size(), 0u);
  EXPECT_TRUE(readBack(*spool).empty());
  ASSERT_TRUE(spool->append(key("new")));
  // The count and the contents must both start over: none of the 3000 old keys may reappear.
  EXPECT_EQ(readBack(*spool), std::vector<User>{key("new")});
}

TEST_F(UserSpoolTest, AVisitErrorEndsTheReading) {
  auto spool = UserSpool::create(dir_);
  ASSERT_TRUE(spool);
  for (const char* uuid : {"a", "b", "c"}) ASSERT_TRUE(spool->append(key(uuid)));
  std::vector<std::string> seen;
  auto read = spool->forEach([&seen](const User& user) -> Result<void> {
    seen.push_back(user.UUID);
    // Reading stops here, so "c" is not visited, and the visitor's error becomes the result of
    // forEach.
    if (user.UUID == "b") return fail("refused");
    return {};
  });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "refused");
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

TEST_F(UserSpoolTest, NoDirectoryIsAnError) {
  auto spool = UserSpool::create(dir_ / "missing");
  ASSERT_FALSE(spool);
  EXPECT_TRUE(spool.error().message.starts_with("key list file: cannot create in "))
      << spool.error().message;
}

}  // namespace
}  // namespace tarvo
