/*
 * Implements memory_rows as an SQLite virtual table over a MemoryRows object. Statement::bind()
 * passes the object's address as a typed pointer, bestIndex() has SQLite give that argument to
 * filter(), and filter() stores the pointer and the row count in the cursor. The cursor then moves
 * by index while columnOf() asks the object for each value through a MemoryCell. The rows are
 * neither copied nor owned here, so the object must outlive the statement's run and stay unchanged
 * during it.
 */
#include "database/memory_rows.h"

#include <new>

#include "database/store.h"

namespace tarvo {
namespace {

// The pointer type that a bound MemoryRows carries: SQLite hands a pointer back only to a
// function asking for the same type.
constexpr const char* kPointerType = "tarvo-memory-rows";
constexpr int kSourceColumn = MemoryRows::kMaxColumns;  // the hidden argument

// base must stay the first member: SQLite only sees a pointer to it, and the callbacks cast that
// pointer back to the whole Cursor.
struct Cursor {
  sqlite3_vtab_cursor base{};
  const MemoryRows* rows = nullptr;
  std::size_t at = 0;
  std::size_t size = 0;
};

int connect(sqlite3* db, void*, int, const char* const*, sqlite3_vtab** table, char**) {
  // source follows the eight value columns and so has index 8, the value of kSourceColumn; a
  // change to kMaxColumns must change this text too.
  const int rc = sqlite3_declare_vtab(
      db, "CREATE TABLE x(c0, c1, c2, c3, c4, c5, c6, c7, source HIDDEN)");
  if (rc != SQLITE_OK) return rc;
  *table = static_cast<sqlite3_vtab*>(sqlite3_malloc(sizeof(sqlite3_vtab)));
  if (*table == nullptr) return SQLITE_NOMEM;
  **table = sqlite3_vtab{};
  return SQLITE_OK;
}

// Frees what connect() took from sqlite3_malloc(); the two must keep to the same allocator.
int disconnect(sqlite3_vtab* table) {
  sqlite3_free(table);
  return SQLITE_OK;
}

// Only a plan that passes the rows in is usable.
int bestIndex(sqlite3_vtab*, sqlite3_index_info* info) {
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& constraint = info->aConstraint[i];
    if (constraint.iColumn == kSourceColumn && constraint.op == SQLITE_INDEX_CONSTRAINT_EQ) {
      // In this join order the argument is not known yet; SQLITE_CONSTRAINT makes the planner
      // reject the plan and look for another.
      if (!constraint.usable) return SQLITE_CONSTRAINT;
      // An argvIndex of 1 delivers the value as argv[0] of filter(). With omit, SQLite need not
      // test the equality again, which would fail on every row because columnOf() gives NULL for
      // source.
      info->aConstraintUsage[i].argvIndex = 1;
      info->aConstraintUsage[i].omit = 1;
      info->estimatedCost = 1;
      return SQLITE_OK;
    }
  }
  return SQLITE_CONSTRAINT;
}

int openCursor(sqlite3_vtab*, sqlite3_vtab_cursor** cursor) {
  auto* made = new (std::nothrow) Cursor;
  if (made == nullptr) return SQLITE_NOMEM;
  *cursor = &made->base;
  return SQLITE_OK;
}

int closeCursor(sqlite3_vtab_cursor* cursor) {
  delete reinterpret_cast<Cursor*>(cursor);
  return SQLITE_OK;
}

int filter(sqlite3_vtab_cursor* base, int, const char*, int argc, sqlite3_value** argv) {
  auto* cursor = reinterpret_cast<Cursor*>(base);
  // The pointer comes back null for an ordinary value or another pointer type. The size is then 0
  // and eof() ends the scan at once, so columnOf() is not asked to read through it.
  cursor->rows = argc > 0 ? static_cast<const MemoryRows*>(
                                sqlite3_value_pointer(argv[0], kPointerType))
                          : nullptr;
  // SQLite may filter the same cursor again, as in the inner loop of a join, so each call starts
  // from the first row.
  cursor->at = 0;
  cursor->size = cursor->rows != nullptr ? cursor->rows->size() : 0;
  return SQLITE_OK;
}

int nextRow(sqlite3_vtab_cursor* base) {
  ++reinterpret_cast<Cursor*>(base)->at;
  return SQLITE_OK;
}

int eof(sqlite3_vtab_cursor* base) {
  const auto* cursor = reinterpret_cast<Cursor*>(base);
  return cursor->at >= cursor->size ? 1 : 0;
}

int columnOf(sqlite3_vtab_cursor* base, sqlite3_context* context, int index) {
  const auto* cursor = reinterpret_cast<Cursor*>(base);
  MemoryCell cell(context);
  if (index < MemoryRows::kMaxColumns) {
    cursor->rows->column(cursor->at, index, cell);
  } else {
    cell.setNull();
  }
  return SQLITE_OK;
}

int rowidOf(sqlite3_vtab_cursor* base, sqlite3_int64* id) {
  *id = static_cast<sqlite3_int64>(reinterpret_cast<Cursor*>(base)->at);
  return SQLITE_OK;
}

// Eponymous only (no xCreate): it exists in every schema without a CREATE VIRTUAL TABLE.
constexpr sqlite3_module kModule = {
    .iVersion = 0,
    .xCreate = nullptr,
    .xConnect = connect,
    .xBestIndex = bestIndex,
    .xDisconnect = disconnect,
    .xDestroy = nullptr,
    .xOpen = openCursor,
    .xClose = closeCursor,
    .xFilter = filter,
    .xNext = nextRow,
    .xEof = eof,
    .xColumn = columnOf,
    .xRowid = rowidOf,
    .xUpdate = nullptr,
    .xBegin = nullptr,
    .xSync = nullptr,
    .xCommit = nullptr,
    .xRollback = nullptr,
    .xFindFunction = nullptr,
    .xRename = nullptr,
    .xSavepoint = nullptr,
    .xRelease = nullptr,
    .xRollbackTo = nullptr,
    .xShadowName = nullptr,
};

}  // namespace

// A view without data becomes "", since a null pointer would give SQL NULL instead of an empty
// text.
void MemoryCell::set(std::string_view text) {
  // Static: the rows outlive the statement's step, so SQLite needs no copy.
  sqlite3_result_text64(context_, text.data() != nullptr ? text.data() : "", text.size(),
                        SQLITE_STATIC, SQLITE_UTF8);
}

void MemoryCell::set(std::int64_t value) { sqlite3_result_int64(context_, value); }

void MemoryCell::setNull() { sqlite3_result_null(context_); }

int registerMemoryRows(sqlite3* db) {
  return sqlite3_create_module_v2(db, "memory_rows", &kModule, nullptr, nullptr);
}

// The null destructor leaves the rows with the caller.
Statement& Statement::bind(int index, const MemoryRows& rows) {
  // SQLite hands the pointer back as it was given; the rows are only read.
  (void)bindResult(sqlite3_bind_pointer(stmt_, index, const_cast<MemoryRows*>(&rows),
                                        kPointerType, nullptr));
  return *this;
}

}  // namespace tarvo
