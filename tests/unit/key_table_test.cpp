#include "database/key_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

namespace tarvo {
namespace {

// Against std::map through many growths: keys of every length (the empty one, prefixes of each
// other, texts with NUL bytes), each added to many times in random order.
TEST(KeyTableTest, KeepsOneValuePerKeyThroughGrowth) {
  std::mt19937 random(5);
  std::vector<std::string> keys = {
      "", "a", "ab", "abc", std::string("a\0b", 3), std::string("a\0c", 3)};
  for (int i = 0; i < 5000; ++i) keys.push_back("key-" + std::to_string(i * 7919));
  KeyTable<long> table(2);
  std::map<std::string, long> expected;
  for (int step = 0; step < 40000; ++step) {
    const std::string& key = keys[random() % keys.size()];
    const long value = static_cast<long>(random() % 1000);
    table.at(key) += value;
    expected[key] += value;
  }
  EXPECT_EQ(table.size(), expected.size());
  std::map<std::string, long> seen;
  table.forEach([&](std::string_view key, long value) {
    EXPECT_TRUE(seen.emplace(std::string(key), value).second) << "twice: " << key;
  });
  EXPECT_EQ(seen, expected);
  for (const auto& [key, value] : expected) {
    ASSERT_NE(table.find(key), nullptr) << key;
    EXPECT_EQ(*table.find(key), value) << key;
  }
  EXPECT_EQ(table.find("key-1"), nullptr);
  EXPECT_EQ(table.find("abcd"), nullptr);
}

}  // namespace
}  // namespace tarvo
