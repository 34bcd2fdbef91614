#include "database/statement.h"

#include <utility>

#include "database/sqlite_connection.h"

namespace tarvo {

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      bindError_(std::move(other.bindError_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    bindError_ = std::move(other.bindError_);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Result<void> Statement::bindResult(int rc) {
  if (rc == SQLITE_OK) return {};
  Error error{errorText(db_), errorKind(db_)};
  // The first failure is the one worth reporting; later ones are usually its echo.
  if (!bindError_) bindError_ = error;
  return std::unexpected(std::move(error));
}

Statement& Statement::bind(int index, std::int64_t value) {
  (void)bindResult(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bindBlob(int index, std::string_view bytes) {
  (void)bindResult(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  (void)bindResult(sqlite3_bind_double(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  // A default string_view has no data pointer, which SQLite would bind as NULL, not ''.
  if (value.data() == nullptr) value = "";
  (void)bindResult(
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, TimePoint value) { return bind(index, toStoreText(value)); }

Statement& Statement::bindNull(int index) {
  (void)bindResult(sqlite3_bind_null(stmt_, index));
  return *this;
}

Result<bool> Statement::step() {
  if (bindError_) return std::unexpected(*bindError_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return lastError(db_);
}

Result<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
  }
  // Ready for the next bind-and-run without an explicit reset; bindings stay.
  sqlite3_reset(stmt_);
  return {};
}

Result<void> Statement::reset() {
  // A reset starts a fresh round of binding, so an old bind failure no longer applies.
  bindError_.reset();
  if (sqlite3_reset(stmt_) != SQLITE_OK) return lastError(db_);
  return {};
}

bool Statement::isText(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_TEXT;
}

bool Statement::isInteger(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_INTEGER;
}

bool Statement::isNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::int64_t Statement::columnInt(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::columnDouble(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::columnText(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (text == nullptr) return {};
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::string_view Statement::columnView(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (text == nullptr) return {};
  return std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::string_view Statement::columnBlob(int column) const {
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
  if (bytes == nullptr) return {};
  return std::string_view(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<TimePoint> Statement::columnTime(int column) const {
  // Parsed in place: no copy of the text on the hot path of the active-key query.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (text == nullptr) return std::nullopt;
  return parseStoreTime(
      std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))));
}

bool Statement::isTimeOrNull(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (text == nullptr) return isNull(column);
  return isStoreTime(
      std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))));
}

}  // namespace tarvo
