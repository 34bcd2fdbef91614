#pragma once
// Rows handed from memory to one SQL statement: the table-valued function memory_rows(?N),
// columns c0 to c7, reads the MemoryRows bound at ?N (Statement::bind), in their order. One
// statement over thousands of rows costs a fraction of a statement per row: no reset, binding or
// copy per row.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarvo {

// One value of a row. Text must stay valid while the statement runs.
class MemoryCell {
 public:
  explicit MemoryCell(sqlite3_context* context) : context_(context) {}
  void set(std::string_view text);
  void set(std::int64_t value);
  void setNull();

 private:
  sqlite3_context* context_;
};

// Rows by place, so that each cursor of a statement keeps its own.
class MemoryRows {
 public:
  static constexpr int kMaxColumns = 8;
  virtual ~MemoryRows() = default;
  virtual std::size_t size() const = 0;
  // Column `column` (0 to kMaxColumns - 1) of row `row`; a column the rows lack is NULL.
  virtual void column(std::size_t row, int column, MemoryCell& cell) const = 0;
};

// Makes memory_rows known to a connection (done for every connection of the pool).
int registerMemoryRows(sqlite3* db);

}  // namespace tarvo
