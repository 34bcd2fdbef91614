#include "clock_vfs.h"

#include <chrono>
#include <cstdio>

namespace tarvo::testing_support {
namespace {

// SQLite's times are Julian days; this is 1970-01-01 00:00 UTC in milliseconds of them.
constexpr sqlite3_int64 kUnixEpochJulianMs = 210866760000000;

const Clock& clockOf(sqlite3_vfs* vfs) {
  return *reinterpret_cast<ClockVfs::Registered*>(vfs)->clock;
}

int currentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  using namespace std::chrono;
  *out = kUnixEpochJulianMs +
         duration_cast<milliseconds>(clockOf(vfs).now().time_since_epoch()).count();
  return SQLITE_OK;
}

int currentTime(sqlite3_vfs* vfs, double* out) {
  sqlite3_int64 ms = 0;
  currentTimeInt64(vfs, &ms);
  *out = static_cast<double>(ms) / 86400000.0;
  return SQLITE_OK;
}

}  // namespace

ClockVfs::ClockVfs(const Clock& clock) {
  sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
  char name[48];
  std::snprintf(name, sizeof name, "tarvo-clock-%p", static_cast<void*>(this));
  name_ = name;
  // Everything else, the files' methods and the default VFS's own data among it, stays as is.
  registered_.vfs = *real;
  registered_.vfs.pNext = nullptr;
  registered_.vfs.zName = name_.c_str();
  registered_.vfs.xCurrentTime = currentTime;
  registered_.vfs.xCurrentTimeInt64 = currentTimeInt64;
  registered_.clock = &clock;
  sqlite3_vfs_register(&registered_.vfs, 0);
}

ClockVfs::~ClockVfs() { sqlite3_vfs_unregister(&registered_.vfs); }

}  // namespace tarvo::testing_support
