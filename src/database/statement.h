#pragma once
// A prepared statement on a leased connection, and the loop over its rows.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/time_text.h"

// SQLite's own types, known here only by name: its header stays inside src/database.
struct sqlite3;
struct sqlite3_stmt;

namespace tarvo {

class MemoryRows;

// One prepared statement on a leased connection. Binding is positional (1-based).
class Statement {
 public:
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  ~Statement();

  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, bool value) { return bind(index, std::int64_t{value ? 1 : 0}); }
  // Times are bound as the store's UTC text.
  Statement& bind(int index, TimePoint value);
  // nullopt binds NULL.
  Statement& bind(int index, const std::optional<TimePoint>& value) {
    return value ? bind(index, *value) : bindNull(index);
  }
  Statement& bindNull(int index);
  // Bytes bound as a BLOB (text binds as TEXT).
  Statement& bindBlob(int index, std::string_view bytes);
  // Rows for memory_rows(?index) (database/memory_rows.h); they must outlive the statement's run.
  Statement& bind(int index, const MemoryRows& rows);

  // Advances to the next row: true for a row, false when done, or the database's error.
  Result<bool> step();
  // Runs a statement that returns no rows.
  Result<void> run();
  Result<void> reset();

  bool isNull(int column) const;
  bool isText(int column) const;
  bool isInteger(int column) const;
  std::int64_t columnInt(int column) const;
  double columnDouble(int column) const;
  std::string columnText(int column) const;
  // The text in SQLite's own memory, valid until the next step or reset; "" for NULL.
  std::string_view columnView(int column) const;
  // A BLOB column's bytes, likewise in SQLite's memory.
  std::string_view columnBlob(int column) const;
  // A DATETIME column read as a time: nullopt for NULL or text of no known form.
  std::optional<TimePoint> columnTime(int column) const;
  // NULL, or a time columnTime reads.
  bool isTimeOrNull(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Result<void> bindResult(int rc);
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::optional<Error> bindError_;
};

// Steps through every row of a prepared statement, handing each to `onRow`; the first failed
// step ends it with its error.
template <typename OnRow>
Result<void> eachRow(Statement& statement, OnRow&& onRow) {
  for (;;) {
    auto row = statement.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    onRow(static_cast<const Statement&>(statement));
  }
}

}  // namespace tarvo
