#pragma once
// What the store's own files share about a raw SQLite connection. It brings in SQLite's header:
// only .cpp files of src/database include it, so no other module sees SQLite.
#include <sqlite3.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace tarvo {

// Reads through a memory map: set on every connection as it opens, put back after UnmappedReads.
inline constexpr std::string_view kMapReads = "PRAGMA mmap_size=268435456";

inline std::string errorText(sqlite3* db) {
  return db != nullptr ? sqlite3_errmsg(db) : "out of memory";
}

// The kind of the connection's last failure, from SQLite's primary result code.
inline ErrorKind errorKind(sqlite3* db) {
  if (db == nullptr) return ErrorKind::Internal;
  switch (sqlite3_errcode(db)) {
    case SQLITE_CONSTRAINT:
      return ErrorKind::Conflict;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
      return ErrorKind::Unavailable;
    default:
      return ErrorKind::Internal;
  }
}

// The connection's last failure as an error value.
inline std::unexpected<Error> lastError(sqlite3* db) { return fail(errorText(db), errorKind(db)); }

}  // namespace tarvo
