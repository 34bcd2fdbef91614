#pragma once
// The SQL texts both writers of the traffic totals build alike: the triggers and bulk adds
// (traffic_summary.cpp) and the deletion of old rows (traffic_summary_deletion.cpp) must key a
// row's hour and quarter of the day the same way.
#include <initializer_list>
#include <string>
#include <string_view>

namespace tarvo::summary_sql {

inline std::string concat(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (std::string_view part : parts) text += part;
  return text;
}

// A time's hour ("2025-03-01 14") and its quarter of the day ("2025-03-01 2", hours 12 to 17).
inline std::string hourOf(std::string_view time) { return concat({"substr(", time, ", 1, 13)"}); }
inline std::string blockOf(std::string_view time) {
  return concat({"(substr(", time, ", 1, 11) || (CAST(substr(", time, ", 12, 2) AS INTEGER) / 6))"});
}

}  // namespace tarvo::summary_sql
