#pragma once
// Small helpers shared by the unit tests: captured log lines, a scoped time zone, and the first
// column of a query.
#include <cstdlib>
#include <ctime>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "database/store.h"

namespace tarvo::testing_support {

// Log lines without their "YYYY/MM/DD HH:MM:SS " prefix.
inline std::vector<std::string> logLines(const std::string& captured) {
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> lines;
  std::istringstream in(captured);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(std::regex_replace(line, prefix, ""));
  }
  return lines;
}

// Sets TZ for one test and puts the previous value back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

// The first column of every row of a query as text; NULL shows as "NULL".
// Whether another thread could take the store's batch lock right now.
inline bool batchLockFree(Store& store) {
  return std::async(std::launch::async, [&store] {
           if (!store.batchedWrites().try_lock()) return false;
           store.batchedWrites().unlock();
           return true;
         }).get();
}

inline std::vector<std::string> firstColumn(Store& store, std::string_view sql) {
  std::vector<std::string> out;
  auto connection = store.acquire();
  EXPECT_TRUE(connection.has_value());
  if (!connection) return out;
  auto statement = connection->prepare(sql);
  EXPECT_TRUE(statement.has_value()) << statement.error().message;
  if (!statement) return out;
  for (;;) {
    auto row = statement->step();
    EXPECT_TRUE(row.has_value()) << row.error().message;
    if (!row || !*row) break;
    out.push_back(statement->isNull(0) ? "NULL" : statement->columnText(0));
  }
  return out;
}

}  // namespace tarvo::testing_support
