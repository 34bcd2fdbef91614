/*
 * These tests check the binary record that holds cached connection counters: writing it, reading
 * it back and refusing damaged input. A record is built from a function that receives a visitor
 * and calls it once per entry, and the reader hands entries to a callback in the same order.
 * readAll turns that callback into a list of texts and can report whether the read succeeded.
 */
#include "database/connection_cache_record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_clock.h"

namespace tarvo {
namespace {

using ::testing::ElementsAre;
using testing_support::utcTime;

// Joins the fields with spaces, so an empty id and uuid show up as two leading spaces. The time is
// shown to the second, and finer precision has to be checked on the TimePoint itself.
std::vector<std::string> readAll(std::string_view record, bool* ok = nullptr) {
  std::vector<std::string> entries;
  auto read = readConnectionCacheRecord(
      record, [&](std::string_view id, std::string_view uuid, std::int64_t bytes, TimePoint at) {
        entries.push_back(std::string(id) + " " + std::string(uuid) + " " + std::to_string(bytes) +
                          " " + toStoreText(at));
      });
  if (ok) *ok = read.has_value();
  return entries;
}

TEST(ConnectionCacheRecordTest, EntriesComeBackAsWritten) {
  // The 7 microseconds vanish in the text from readAll, so a second read below compares the time
  // directly.
  const TimePoint at = utcTime(2026, 12, 14, 9, 30, 15) + std::chrono::microseconds(7);
  const std::string record = connectionCacheRecordText([&](const CachedConnectionVisitor& visit) {
    visit("c1", "k1", 100, at);
    visit("c2", "k2", -5, at);  // a counter that went backwards is a base all the same
    visit("c3", "k1", INT64_MAX, at);
    visit("", "", 0, at);
  });
  bool ok = false;
  EXPECT_THAT(readAll(record, &ok),
              ElementsAre("c1 k1 100 2026-12-14 09:30:15", "c2 k2 -5 2026-12-14 09:30:15",
                          "c3 k1 9223372036854775807 2026-12-14 09:30:15",
                          "  0 2026-12-14 09:30:15"));
  EXPECT_TRUE(ok);
  TimePoint back;
  ASSERT_TRUE(readConnectionCacheRecord(record, [&](auto, auto, auto, TimePoint t) { back = t; }));
  EXPECT_EQ(back, at);  // to the microsecond
  EXPECT_TRUE(readAll(connectionCacheRecordText([](const CachedConnectionVisitor&) {}), &ok).empty());
  EXPECT_TRUE(ok);
}

TEST(ConnectionCacheRecordTest, TheSizeGivenIsTheSizeWrittenInPieces) {
  // The source function refers to these strings, so they are declared before the record and
  // outlive it. The ids run from 12 to 15 characters, which varies the entry sizes.
  std::vector<std::string> ids;
  for (int i = 0; i < 3000; ++i) ids.push_back("connection-" + std::to_string(i));
  ConnectionCacheRecord record([&](const CachedConnectionVisitor& visit) {
    for (const auto& id : ids) visit(id, id.size() % 2 ? "odd" : "even", 1, TimePoint{});
  });
  std::size_t written = 0;
  int pieces = 0;
  record.write([&](std::string_view piece) {
    written += piece.size();
    ++pieces;
  });
  // The size has to be known apart from the pieces, and more than two pieces shows that the record
  // is not handed over as one block.
  EXPECT_EQ(written, record.size());
  EXPECT_GT(pieces, 2);
}

TEST(ConnectionCacheRecordTest, AMalformedRecordIsAnError) {
  const std::string good = connectionCacheRecordText(
      [](const CachedConnectionVisitor& visit) { visit("c1", "k1", 100, TimePoint{}); });
  // Each case changes one good record in one way, so a failure points to the check that let it
  // through. The first four bytes are the tag, and the count follows them.
  const std::string cases[] = {
      "",
      "TCC2" + good.substr(4),                  // another version
      good.substr(0, good.size() - 1),          // cut short
      good + "x",                               // trailing bytes
      good.substr(0, 4) + std::string("\xff\xff\xff\xff", 4),  // a count with nothing behind it
  };
  for (const std::string& record : cases) {
    // The flag starts as true, the opposite of the expected result, so the check cannot pass
    // unless readAll sets it.
    bool ok = true;
    readAll(record, &ok);
    EXPECT_FALSE(ok) << testing::PrintToString(record);
  }
}

}  // namespace
}  // namespace tarvo
