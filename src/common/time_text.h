#pragma once
// Time texts: the store's UTC "YYYY-MM-DD HH:MM:SS" form and RFC 3339 for JSON.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

// Whole seconds are what the store keeps; finer clocks are truncated when written.
// Microseconds, not nanoseconds: a 64-bit count of nanoseconds ends before year 1677 and so
// cannot hold the zero time (year 1) or far-future expiries.
using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

// The zero time, 0001-01-01 00:00:00 UTC: what an absent or null time member decodes to.
TimePoint zeroTime();
bool isZeroTime(TimePoint t);

// UTC "YYYY-MM-DD HH:MM:SS", fraction dropped (toward the past).
std::string toStoreText(TimePoint t);

// Reads every form the store may hold: "YYYY-MM-DD HH:MM:SS", with a fraction, with "T" for the
// blank, with one trailing "Z" or a "+hh:mm"/"-hh:mm" offset, to the minute, or a date alone.
// Forms without an offset are UTC. Anything else gives nullopt.
std::optional<TimePoint> parseStoreTime(std::string_view text);
// Whether parseStoreTime reads `text`, without working out the time: key scans only ask that.
bool isStoreTime(std::string_view text);

// RFC 3339 in UTC with "Z"; the fraction only when non-zero, without trailing zeros.
std::string toRfc3339(TimePoint t);
// Appends toRfc3339 of the time parseStoreTime reads from a store text, the zero time for ""
// or a text it does not read. The store's own form is rewritten in place, no time worked out:
// the key listing writes two for each of many thousands of keys.
void appendRfc3339OfStoreText(std::string& out, std::string_view storeText);
// RFC 3339 in the local zone with its offset ("Z" when the offset is zero), whole seconds.
std::string toLocalRfc3339(TimePoint t);
// Strict RFC 3339 input (date "T" time, optional fraction, "Z" or offset).
std::optional<TimePoint> parseRfc3339(std::string_view text);

// RFC 3339 in the local zone with the fraction of a second (trailing zeros dropped).
std::string toLocalRfc3339Fraction(TimePoint t);

// The local year and month as "YYYY-MM": the accounting month.
std::string localYearMonth(TimePoint t);
// The local midnight that begins the local month of `t`.
TimePoint localMonthStart(TimePoint t);
// The month before a "YYYY-MM" text ("2025-01" -> "2024-12").
std::string previousYearMonth(std::string_view yearMonth);
// The minute within the hour of the local time.
int localMinute(TimePoint t);

// Local "YYYY-MM-DD HH:MM:SS", for plain-text answers.
std::string toLocalDateTime(TimePoint t);

TimePoint nowTime();

}  // namespace tarvo
