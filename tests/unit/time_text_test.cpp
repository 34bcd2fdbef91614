/*
 * Checks the reading and writing of times as text. Two tables feed the parsers, a tolerant one for
 * store texts and a strict one for RFC 3339, and both tables also compare the direct rewrite of a
 * store text with parsing it and writing it again. The remaining tests cover the writers: dropped
 * fractions, the zero time, round trips and the local forms, which depend on the TZ variable.
 */
#include "common/time_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "test_support.h"

namespace tarvo {
namespace {

using namespace std::chrono;

// Builds the expected time from calendar parts alone, so neither the parsers under test nor the
// local zone has a say in it.
TimePoint utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0,
              microseconds frac = microseconds(0)) {
  return TimePoint(sys_days(year(y) / month(mo) / day(d))) + hours(h) + minutes(mi) + seconds(s) +
         frac;
}

// An empty `want` means that the text must be refused.
struct ParseCase {
  const char* text;
  std::optional<TimePoint> want;
};

class ParseStoreTimeTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseStoreTimeTest, ReadsKnownFormsOnly) {
  const ParseCase& c = GetParam();
  auto got = parseStoreTime(c.text);
  // Ends the test when only one side has a value, so `*c.want` below is read only when it is set.
  ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
  // The plain check must agree with the parser on every row of the table.
  EXPECT_EQ(isStoreTime(c.text), c.want.has_value()) << c.text;
  if (got) {
    EXPECT_EQ(toRfc3339(*got), toRfc3339(*c.want)) << c.text;
  }
  // The listing's rewrite of a store text gives the bytes of reading it as a store time and
  // writing that (the zero time when unread).
  std::string rewritten = "<";
  // The leading "<" shows that the function appends to the string and keeps what is already there.
  appendRfc3339OfStoreText(rewritten, c.text);
  EXPECT_EQ(rewritten, "<" + toRfc3339(parseStoreTime(c.text).value_or(zeroTime()))) << c.text;
}

// An offset is taken off to reach UTC: 02:59:59+03:00 becomes 23:59:59 of the day before, and
// 20:29:59-03:30 becomes 23:59:59 of the same day. Digits past the microsecond are cut, so
// .123456789 gives 123456. Seconds may be left out, also before a Z, but not before a numeric
// offset. Dates are checked against the calendar: February 29 passes in 2024 and fails in 2025.
INSTANTIATE_TEST_SUITE_P(
    Forms, ParseStoreTimeTest,
    testing::Values(
        ParseCase{"2025-03-01 12:34:56", utc(2025, 3, 1, 12, 34, 56)},
        ParseCase{"2025-03-01T12:34:56", utc(2025, 3, 1, 12, 34, 56)},
        ParseCase{"2025-03-01 12:34:56Z", utc(2025, 3, 1, 12, 34, 56)},
        ParseCase{"2025-03-01T12:34:56Z", utc(2025, 3, 1, 12, 34, 56)},
        ParseCase{"2025-03-01 12:34:56.5", utc(2025, 3, 1, 12, 34, 56, milliseconds(500))},
        ParseCase{"2025-03-01 12:34:56.123456789",
                  utc(2025, 3, 1, 12, 34, 56, microseconds(123456))},
        ParseCase{"2025-03-01T12:34:56.25Z", utc(2025, 3, 1, 12, 34, 56, milliseconds(250))},
        ParseCase{"2026-01-01 02:59:59+03:00", utc(2025, 12, 31, 23, 59, 59)},
        ParseCase{"2026-01-01T02:59:59+03:00", utc(2025, 12, 31, 23, 59, 59)},
        ParseCase{"2025-12-31 20:29:59-03:30", utc(2025, 12, 31, 23, 59, 59)},
        ParseCase{"2025-03-01 12:34:56.75+01:00", utc(2025, 3, 1, 11, 34, 56, milliseconds(750))},
        ParseCase{"2025-03-01 12:34", utc(2025, 3, 1, 12, 34)},
        ParseCase{"2025-03-01T12:34", utc(2025, 3, 1, 12, 34)},
        ParseCase{"2025-03-01T12:34Z", utc(2025, 3, 1, 12, 34)},
        ParseCase{"2025-03-01", utc(2025, 3, 1)},
        ParseCase{"2024-02-29 00:00:00", utc(2024, 2, 29)},
        ParseCase{"0001-01-01 00:00:00", utc(1, 1, 1)},
        ParseCase{"9999-12-31 23:59:59", utc(9999, 12, 31, 23, 59, 59)},
        // Rejected: wrong shapes.
        ParseCase{"", std::nullopt}, ParseCase{"Z", std::nullopt},
        ParseCase{"2025-03-01 12", std::nullopt}, ParseCase{"2025-03-01 12:34:5", std::nullopt},
        ParseCase{"2025-3-01 12:34:56", std::nullopt},
        ParseCase{"2025/03/01 12:34:56", std::nullopt},
        ParseCase{"2025-03-01  12:34:56", std::nullopt},
        ParseCase{"2025-03-01t12:34:56", std::nullopt},
        ParseCase{"2025-03-01 12:34:56.", std::nullopt},
        ParseCase{"2025-03-01 12:34:56ZZ", std::nullopt},
        ParseCase{"2025-03-01 12:34:56 ", std::nullopt},
        ParseCase{"2025-03-01 12:34:56+0300", std::nullopt},
        ParseCase{"2025-03-01 12:34:56+03", std::nullopt},
        ParseCase{"2025-03-01 12:34+03:00", std::nullopt},
        ParseCase{"2025-03-01 12:34:56 UTC", std::nullopt}, ParseCase{"1740832496", std::nullopt},
        // Rejected: out of range.
        ParseCase{"2025-13-01 00:00:00", std::nullopt},
        ParseCase{"2025-00-01 00:00:00", std::nullopt},
        ParseCase{"2025-02-29 00:00:00", std::nullopt}, ParseCase{"2025-04-31", std::nullopt},
        ParseCase{"2025-03-00", std::nullopt}, ParseCase{"2025-03-01 24:00:00", std::nullopt},
        ParseCase{"2025-03-01 12:60:00", std::nullopt},
        ParseCase{"2025-03-01 12:00:60", std::nullopt},
        ParseCase{"2025-03-01 12:00:00+24:00", std::nullopt}));

class ParseRfc3339Test : public testing::TestWithParam<ParseCase> {};

// Needs the capital T, the seconds and a zone, either a capital Z or an offset with a colon.
TEST_P(ParseRfc3339Test, AcceptsStrictFormOnly) {
  const ParseCase& c = GetParam();
  auto got = parseRfc3339(c.text);
  ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
  if (got) {
    EXPECT_EQ(toRfc3339(*got), toRfc3339(*c.want)) << c.text;
  }
  // The listing's rewrite of a store text gives the bytes of reading it as a store time and
  // writing that (the zero time when unread).
  std::string rewritten = "<";
  appendRfc3339OfStoreText(rewritten, c.text);
  // The expected text comes from `parseStoreTime` even here, because the rewrite follows the
  // store's rules: "2025-03-01" is refused by the strict parser but rewritten as
  // 2025-03-01T00:00:00Z.
  EXPECT_EQ(rewritten, "<" + toRfc3339(parseStoreTime(c.text).value_or(zeroTime()))) << c.text;
}

// The offset case 19:00:00-05:00 crosses into the next year, at 2026-01-01 00:00:00 UTC.
INSTANTIATE_TEST_SUITE_P(
    Forms, ParseRfc3339Test,
    testing::Values(ParseCase{"2025-03-01T12:00:00Z", utc(2025, 3, 1, 12)},
                    ParseCase{"2025-03-01T12:00:00.5Z",
                              utc(2025, 3, 1, 12, 0, 0, milliseconds(500))},
                    ParseCase{"2025-03-01T12:00:00.123456789Z",
                              utc(2025, 3, 1, 12, 0, 0, microseconds(123456))},
                    ParseCase{"2026-01-01T02:59:59+03:00", utc(2025, 12, 31, 23, 59, 59)},
                    ParseCase{"2025-12-31T19:00:00-05:00", utc(2026, 1, 1)},
                    ParseCase{"0001-01-01T00:00:00Z", utc(1, 1, 1)},
                    ParseCase{"2025-03-01 12:00:00Z", std::nullopt},
                    ParseCase{"2025-03-01t12:00:00Z", std::nullopt},
                    ParseCase{"2025-03-01T12:00:00z", std::nullopt},
                    ParseCase{"2025-03-01T12:00:00", std::nullopt},
                    ParseCase{"2025-03-01T12:00Z", std::nullopt},
                    ParseCase{"2025-03-01", std::nullopt},
                    ParseCase{"2025-03-01T12:00:00.Z", std::nullopt},
                    ParseCase{"2025-03-01T12:00:00+0300", std::nullopt},
                    ParseCase{"2025-03-01T12:00:00Z ", std::nullopt},
                    ParseCase{"2025-02-30T12:00:00Z", std::nullopt},
                    ParseCase{"2025-03-01T25:00:00Z", std::nullopt}, ParseCase{"", std::nullopt}));

// For the time half a second before 1970, cutting toward zero would give 1970-01-01 00:00:00;
// rounding down gives 23:59:59 of the day before.
TEST(TimeTextTest, StoreTextIsUtcWholeSeconds) {
  EXPECT_EQ(toStoreText(*parseRfc3339("2026-01-01T02:59:59+03:00")), "2025-12-31 23:59:59");
  // The fraction is dropped, never rounded up into the next second.
  EXPECT_EQ(toStoreText(utc(2025, 12, 31, 23, 59, 59, microseconds(999999))),
            "2025-12-31 23:59:59");
  // Before 1970 the drop still goes toward the past.
  EXPECT_EQ(toStoreText(utc(1969, 12, 31, 23, 59, 59, milliseconds(500))), "1969-12-31 23:59:59");
}

// The last check compares texts, not times: with fixed-width, zero-padded fields the alphabetical
// order is also the order in time.
TEST(TimeTextTest, ZeroTimeIsYearOneAndSortsFirst) {
  EXPECT_EQ(toStoreText(zeroTime()), "0001-01-01 00:00:00");
  EXPECT_EQ(toRfc3339(zeroTime()), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(isZeroTime(zeroTime()));
  EXPECT_TRUE(isZeroTime(*parseStoreTime("0001-01-01 00:00:00")));
  EXPECT_FALSE(isZeroTime(utc(1970, 1, 1)));
  EXPECT_LT(zeroTime(), utc(1970, 1, 1));
  EXPECT_LT(toStoreText(zeroTime()), toStoreText(utc(1970, 1, 1)));
}

// The samples are whole seconds, because the store text has no fraction and could not give one
// back. They include both ends of the four-digit years and a leap day.
TEST(TimeTextTest, StoreTextRoundTrips) {
  for (TimePoint t :
       {zeroTime(), utc(1970, 1, 1), utc(2024, 2, 29, 23, 59, 59), utc(9999, 12, 31, 23, 59, 59)}) {
    auto back = parseStoreTime(toStoreText(t));
    ASSERT_TRUE(back.has_value()) << toStoreText(t);
    EXPECT_EQ(*back, t);
  }
}

// Trailing zeros of the fraction are left out: 120 microseconds are .000120 and show as .00012.
TEST(TimeTextTest, Rfc3339ShowsFractionOnlyWhenPresent) {
  EXPECT_EQ(toRfc3339(utc(2025, 3, 1, 12)), "2025-03-01T12:00:00Z");
  EXPECT_EQ(toRfc3339(utc(2025, 3, 1, 12, 0, 0, milliseconds(500))), "2025-03-01T12:00:00.5Z");
  EXPECT_EQ(toRfc3339(utc(2025, 3, 1, 12, 0, 0, microseconds(120))), "2025-03-01T12:00:00.00012Z");
  EXPECT_EQ(toRfc3339(utc(2025, 3, 1, 12, 0, 0, microseconds(999999))),
            "2025-03-01T12:00:00.999999Z");
}

using testing_support::ScopedTimeZone;

// In a POSIX TZ value the sign is reversed: "MSK-3" is three hours ahead of UTC and "NST+3:30" is
// three and a half behind. Each zone has its own block, so the previous TZ is back before the next
// one is set.
TEST(TimeTextTest, LocalFormsFollowTheZone) {
  TimePoint t = utc(2025, 12, 31, 23, 59, 59, milliseconds(700));
  {
    ScopedTimeZone zone("UTC0");
    EXPECT_EQ(toLocalRfc3339(t), "2025-12-31T23:59:59Z");
    EXPECT_EQ(toLocalDateTime(t), "2025-12-31 23:59:59");
  }
  {
    ScopedTimeZone zone("MSK-3");
    EXPECT_EQ(toLocalRfc3339(t), "2026-01-01T02:59:59+03:00");
    EXPECT_EQ(toLocalDateTime(t), "2026-01-01 02:59:59");
    // The local text has no fraction, so reading it back gives the time without its 700 ms.
    EXPECT_EQ(parseRfc3339(toLocalRfc3339(t)), floor<seconds>(t));
  }
  {
    ScopedTimeZone zone("NST+3:30");
    EXPECT_EQ(toLocalRfc3339(t), "2025-12-31T20:29:59-03:30");
  }
}

}  // namespace
}  // namespace tarvo
