/*
 * Converts between time points and their texts, in UTC and in the local zone. Reading goes from
 * text to separate fields, by a fast path for the common 19-character shape or by a cursor for the
 * rest, then through one validity check to a time point. Writing splits a time point into calendar
 * fields, by chrono for UTC or localtime_r for local time, and both meet in one formatter.
 * Fractions are added afterwards by the functions that show them.
 */
#include "common/time_text.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace tarvo {
namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::year_month_day;

// A left-to-right reader over fixed-width fields.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool atEnd() const { return pos_ == text_.size(); }

  bool literal(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // Exactly `width` decimal digits.
  bool number(int width, int& out) {
    // The position never passes the end, so this subtraction cannot wrap. On failure neither the
    // position nor the output has changed.
    if (text_.size() - pos_ < static_cast<std::size_t>(width)) return false;
    int value = 0;
    for (int i = 0; i < width; ++i) {
      char c = text_[pos_ + i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    pos_ += width;
    out = value;
    return true;
  }

  // One or more digits after the decimal point; digits beyond microseconds are dropped.
  bool fraction(microseconds& out) {
    std::int64_t micros = 0;
    int count = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      // Later digits are consumed but not counted in, so the value stays below one million however
      // long the fraction is.
      if (count < 6) micros = micros * 10 + (text_[pos_] - '0');
      ++count;
      ++pos_;
    }
    if (count == 0) return false;
    // Scales short fractions up: ".5" reads as 5 and becomes 500000 microseconds.
    for (int i = count; i < 6; ++i) micros *= 10;
    out = microseconds(micros);
    return true;
  }

  // "+hh:mm" or "-hh:mm" as the offset east of UTC.
  bool offset(minutes& out) {
    int sign = 0;
    if (literal('+')) {
      sign = 1;
    } else if (literal('-')) {
      sign = -1;
    } else {
      return false;
    }
    int hh = 0;
    int mm = 0;
    if (!number(2, hh) || !literal(':') || !number(2, mm) || hh >= 24 || mm >= 60) return false;
    // The sign covers hours and minutes alike: "-05:30" gives -330.
    out = minutes(sign * (hh * 60 + mm));
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// The defaults stand for parts a text leaves out, so a date alone means midnight UTC. Month and
// day 0 are not valid dates and must be read.
struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  microseconds fraction{0};
  minutes offset{0};
};

bool readDate(Cursor& in, Fields& f) {
  return in.number(4, f.year) && in.literal('-') && in.number(2, f.month) && in.literal('-') &&
         in.number(2, f.day);
}

// Builds the date without checking it; month 13 or 30 February is only found out by ok().
year_month_day dateOf(const Fields& f) {
  return year_month_day{std::chrono::year(f.year), std::chrono::month(f.month),
                        std::chrono::day(f.day)};
}

// Second 60 is refused, so a leap second does not parse.
bool fieldsValid(const Fields& f) {
  return dateOf(f).ok() && f.hour < 24 && f.minute < 60 && f.second < 60;
}

std::optional<TimePoint> toTime(const Fields& f) {
  if (!fieldsValid(f)) return std::nullopt;
  // The offset is east of UTC and is therefore subtracted: 12:00 at +02:00 is 10:00 UTC. The
  // sys_days conversion needs the valid date checked above.
  return TimePoint(sys_days(dateOf(f))) + hours(f.hour) + minutes(f.minute) + seconds(f.second) +
         f.fraction - f.offset;
}

// The store's own "YYYY-MM-DD HH:MM:SS": nearly every text read back is in this form, and key
// lists read it for each of many thousands of rows. nullopt when the text has another shape.
std::optional<Fields> exactStoreForm(std::string_view text) {
  // The length is tested first, which keeps the fixed positions below within the text.
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  auto pair = [text](std::size_t i) { return (text[i] - '0') * 10 + (text[i + 1] - '0'); };
  Fields f;
  // "2025" is read as two pairs: 20 * 100 + 25.
  f.year = pair(0) * 100 + pair(2);
  f.month = pair(5);
  f.day = pair(8);
  f.hour = pair(11);
  f.minute = pair(14);
  f.second = pair(17);
  // Only the shape has been checked: "2025-99-99 99:99:99" gets this far, so callers must still
  // apply fieldsValid or toTime.
  return f;
}

struct Civil {
  year_month_day date;
  std::chrono::hh_mm_ss<seconds> time;
};

Civil civilUtc(TimePoint t) {
  // floor rounds toward the past even before 1970, where a cast would round toward zero. The time
  // of day left after taking off the day is thus never negative.
  auto secs = floor<seconds>(t);
  auto day = floor<days>(secs);
  return {year_month_day(day), std::chrono::hh_mm_ss<seconds>(secs - day)};
}

void putDigits(char* at, unsigned value, int width) {
  // Fills from the right, so short values get leading zeros: 7 in width 2 gives "07". Digits that
  // don't fit the width are lost, so callers keep the value in range.
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// "YYYY-MM-DD?HH:MM:SS" by hand: it runs twice per key when the key list is answered, and for
// every GET /check.
std::string formatFields(int year, unsigned month, unsigned day, char separator, unsigned hour,
                         unsigned minute, unsigned second) {
  // Years outside four digits would not fit the fixed layout below; fmt widens the field instead.
  if (year < 0 || year > 9999) {
    return fmt::format("{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}", year, month, day, separator,
                       hour, minute, second);
  }
  // Prefilled with dashes, so the two in the date need no writing of their own.
  std::string text(19, '-');
  putDigits(&text[0], static_cast<unsigned>(year), 4);
  putDigits(&text[5], month, 2);
  putDigits(&text[8], day, 2);
  text[10] = separator;
  putDigits(&text[11], hour, 2);
  text[13] = ':';
  putDigits(&text[14], minute, 2);
  text[16] = ':';
  putDigits(&text[17], second, 2);
  return text;
}

std::string formatCivil(const Civil& c, char separator) {
  return formatFields(int(c.date.year()), unsigned(c.date.month()), unsigned(c.date.day()),
                      separator, static_cast<unsigned>(c.time.hours().count()),
                      static_cast<unsigned>(c.time.minutes().count()),
                      static_cast<unsigned>(c.time.seconds().count()));
}

// Local broken-down time of the whole second at or before t.
std::tm localTm(TimePoint t) {
  std::time_t secs = floor<seconds>(t).time_since_epoch().count();
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

std::string formatTm(const std::tm& tm, char separator) {
  // tm counts years from 1900 and months from 0.
  return formatFields(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                      static_cast<unsigned>(tm.tm_mday), separator,
                      static_cast<unsigned>(tm.tm_hour), static_cast<unsigned>(tm.tm_min),
                      static_cast<unsigned>(tm.tm_sec));
}

}  // namespace

TimePoint zeroTime() { return TimePoint(sys_days(std::chrono::year(1) / 1 / 1)); }

bool isZeroTime(TimePoint t) { return t == zeroTime(); }

std::string toStoreText(TimePoint t) { return formatCivil(civilUtc(t), ' '); }

std::optional<TimePoint> parseStoreTime(std::string_view text) {
  // Once the shape matches, this result is final: "2025-02-30 00:00:00" gives nullopt here and the
  // cursor is not tried.
  if (auto exact = exactStoreForm(text)) return toTime(*exact);
  // Other tools may end a UTC time with "Z"; it carries nothing the form without it lacks.
  if (text.ends_with('Z')) text.remove_suffix(1);
  Cursor in(text);
  Fields f;
  if (!readDate(in, f)) return std::nullopt;
  if (in.atEnd()) return toTime(f);
  if (!in.literal(' ') && !in.literal('T')) return std::nullopt;
  if (!in.number(2, f.hour) || !in.literal(':') || !in.number(2, f.minute)) return std::nullopt;
  // A text may stop at the minute, but an offset is accepted only after seconds.
  if (in.atEnd()) return toTime(f);
  if (!in.literal(':') || !in.number(2, f.second)) return std::nullopt;
  // A point must be followed by at least one digit.
  if (in.literal('.') && !in.fraction(f.fraction)) return std::nullopt;
  if (!in.atEnd() && !in.offset(f.offset)) return std::nullopt;
  if (!in.atEnd()) return std::nullopt;
  return toTime(f);
}

bool isStoreTime(std::string_view text) {
  // Uses the same field check as toTime, so the short way and the full parse agree.
  if (auto exact = exactStoreForm(text)) return fieldsValid(*exact);
  return parseStoreTime(text).has_value();
}

std::string toRfc3339(TimePoint t) {
  std::string text = formatCivil(civilUtc(t), 'T');
  // Measured from the floored second, so it lies between 0 and 999999 for times before 1970 too.
  auto micros = (t - floor<seconds>(t)).count();
  if (micros != 0) {
    std::string digits(6, '0');
    putDigits(digits.data(), static_cast<unsigned>(micros), 6);
    // 250000 becomes "25". As micros is not zero, some digit always remains.
    digits.erase(digits.find_last_not_of('0') + 1);
    text += '.';
    text += digits;
  }
  text += 'Z';
  return text;
}

void appendRfc3339OfStoreText(std::string& out, std::string_view storeText) {
  // The range check is needed before copying: "2025-02-30 00:00:00" has the right shape but must
  // come out as the zero time, which the fallback below provides.
  if (auto exact = exactStoreForm(storeText); exact && fieldsValid(*exact)) {
    // "YYYY-MM-DD HH:MM:SS" names its UTC fields as toRfc3339 writes them.
    out.append(storeText.substr(0, 10));
    out.push_back('T');
    out.append(storeText.substr(11, 8));
    out.push_back('Z');
    return;
  }
  out.append(toRfc3339(parseStoreTime(storeText).value_or(zeroTime())));
}

std::string toLocalRfc3339(TimePoint t) {
  std::tm tm = localTm(t);
  std::string text = formatTm(tm, 'T');
  if (tm.tm_gmtoff == 0) return text + 'Z';
  // RFC 3339 offsets have no seconds (old local mean times do): truncate toward zero.
  long offsetMinutes = tm.tm_gmtoff / 60;
  // The sign is written separately, so the division works on the magnitude: -12600 seconds is -210
  // minutes and gives "-03:30". An offset under a minute truncates to 0 and is written "+00:00".
  long magnitude = std::labs(offsetMinutes);
  return text + fmt::format("{}{:02d}:{:02d}", offsetMinutes < 0 ? '-' : '+', magnitude / 60,
                            magnitude % 60);
}

std::string toLocalRfc3339Fraction(TimePoint t) {
  std::string text = toLocalRfc3339(t);
  auto micros = (t - floor<seconds>(t)).count();
  if (micros == 0) return text;
  std::string digits(6, '0');
  putDigits(digits.data(), static_cast<unsigned>(micros), 6);
  digits.erase(digits.find_last_not_of('0') + 1);
  // The fraction goes after the seconds, before the zone.
  text.insert(19, "." + digits);
  return text;
}

std::string localYearMonth(TimePoint t) {
  std::tm tm = localTm(t);
  return fmt::format("{:04d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1);
}

TimePoint localMonthStart(TimePoint t) {
  std::tm tm = localTm(t);
  tm.tm_mday = 1;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;  // whatever daylight saving says for that midnight
  // mktime reads the fields as local time, the reverse of localTm.
  return TimePoint(std::chrono::seconds(std::mktime(&tm)));
}

std::string previousYearMonth(std::string_view yearMonth) {
  int year = 0, month = 0;
  // A text of another length, or one without both numbers, comes back unchanged. The copy gives
  // sscanf the terminating null that a string_view need not have.
  if (yearMonth.size() != 7 ||
      std::sscanf(std::string(yearMonth).c_str(), "%4d-%2d", &year, &month) != 2) {
    return std::string(yearMonth);
  }
  if (--month == 0) {
    month = 12;
    --year;
  }
  return fmt::format("{:04d}-{:02d}", year, month);
}

int localMinute(TimePoint t) { return localTm(t).tm_min; }

std::optional<TimePoint> parseRfc3339(std::string_view text) {
  Cursor in(text);
  Fields f;
  if (!readDate(in, f) || !in.literal('T') || !in.number(2, f.hour) || !in.literal(':') ||
      !in.number(2, f.minute) || !in.literal(':') || !in.number(2, f.second)) {
    return std::nullopt;
  }
  if (in.literal('.') && !in.fraction(f.fraction)) return std::nullopt;
  // Unlike parseStoreTime, a zone is required here: a text that ends after the seconds or the
  // fraction is refused.
  if (!in.literal('Z') && !in.offset(f.offset)) return std::nullopt;
  if (!in.atEnd()) return std::nullopt;
  return toTime(f);
}

std::string toLocalDateTime(TimePoint t) { return formatTm(localTm(t), ' '); }

// The system clock may tick finer than TimePoint, so the rounding has to be explicit.
TimePoint nowTime() { return floor<microseconds>(std::chrono::system_clock::now()); }

}  // namespace tarvo
