#include "stats/connection_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tarvo {
namespace {

const TimePoint kThen = TimePoint(std::chrono::seconds(1'700'000'000));

std::string idOf(int i) { return "conn-" + std::to_string(i * 7919); }

// Far more entries than the table first has room for: every entry is found after the index has
// grown several times, and ids it never got are not.
TEST(ConnectionTableTest, FindsEveryEntryAfterGrowingAndNoOther) {
  ConnectionTable table;
  EXPECT_EQ(table.find("conn-0"), nullptr);
  for (int i = 0; i < 5000; ++i) {
    table.set(idOf(i), "key-" + std::to_string(i % 7), i, kThen + std::chrono::seconds(i));
  }
  ASSERT_EQ(table.size(), 5000u);
  for (int i = 0; i < 5000; ++i) {
    const auto* entry = table.find(idOf(i));
    ASSERT_NE(entry, nullptr) << i;
    EXPECT_EQ(entry->id, idOf(i));
    EXPECT_EQ(*entry->key, "key-" + std::to_string(i % 7));
    EXPECT_EQ(entry->lastBytes, i);
    EXPECT_EQ(entry->lastUpdate, kThen + std::chrono::seconds(i));
    EXPECT_EQ(table.placeOf(entry), static_cast<std::size_t>(i));
  }
  EXPECT_EQ(table.find("conn-1"), nullptr);
  EXPECT_EQ(table.find(""), nullptr);
}

// Setting an id again replaces its entry in place (the last set wins, as a snapshot that names a
// connection twice leaves its last); each key's text is kept once.
TEST(ConnectionTableTest, SettingAnIdAgainReplacesItsEntryAndKeysAreKeptOnce) {
  ConnectionTable table(2);
  table.set("a", "k1", 10, kThen);
  table.set("b", "k1", 20, kThen);
  table.set("a", "k2", 30, kThen + std::chrono::seconds(5));
  ASSERT_EQ(table.size(), 2u);
  const auto* a = table.find("a");
  const auto* b = table.find("b");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(*a->key, "k2");
  EXPECT_EQ(a->lastBytes, 30);
  EXPECT_EQ(a->lastUpdate, kThen + std::chrono::seconds(5));
  EXPECT_EQ(table.placeOf(a), 0u);
  table.set("c", "k1", 40, kThen);
  EXPECT_EQ(table.find("c")->key, table.find("b")->key);
}

// Ids that lie in texts the table is given stay where they are, and those texts live as long as
// the table, whoever else let them go.
TEST(ConnectionTableTest, KeepsGivenTextsInsteadOfCopyingTheirIds) {
  ConnectionTable table;
  std::string_view id;
  {
    auto texts = std::make_shared<TextBlocks>();
    id = texts->keep("conn-given");
    table.set(texts, id, "k1", 5, kThen);
    table.set(texts, texts->keep("conn-other"), "k1", 6, kThen);
  }
  table.set("conn-copied", "k2", 7, kThen);
  const auto* given = table.find("conn-given");
  ASSERT_NE(given, nullptr);
  EXPECT_EQ(given->id.data(), id.data());
  EXPECT_EQ(given->lastBytes, 5);
  EXPECT_EQ(table.find("conn-other")->lastBytes, 6);
  EXPECT_EQ(table.find("conn-copied")->lastBytes, 7);
}

}  // namespace
}  // namespace tarvo
