#include "database/startup_progress.h"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "common/clock.h"

namespace tarvo {
namespace {

// Virtual-machine steps between two calls of the handler: thousands of calls a second on a long
// statement, each a clock read, which costs nothing beside the statement's own work.
constexpr int kStepsPerCall = 4096;

// What silent work is allowed per byte: a slow cloud disk's 20 MB/s of writes and sync, some
// thirty times slower than the sorts and copies measured (docs/performance.md).
constexpr std::int64_t kSlowBytesPerSecond = 20'000'000;

}  // namespace

StartupProgress::StartupProgress(sqlite3* db, ProgressOptions options)
    : db_(db), options_(std::move(options)) {
  if (!options_.notify) return;
  if (options_.clock == nullptr) options_.clock = &systemClock();
  last_ = options_.clock->now();
  sqlite3_progress_handler(db_, kStepsPerCall, &StartupProgress::onSteps, this);
}

StartupProgress::~StartupProgress() {
  if (options_.notify) sqlite3_progress_handler(db_, 0, nullptr, nullptr);
}

int StartupProgress::onSteps(void* self) {
  static_cast<StartupProgress*>(self)->tick();
  return 0;  // non-zero would interrupt the statement
}

void StartupProgress::tick() {
  if (!options_.notify) return;
  const TimePoint now = options_.clock->now();
  // A clock set back (the first time sync after boot) must not hold the signs back until it has
  // caught up again: that counts as due.
  if (!due_ && now - last_ < options_.interval && now >= last_) return;
  due_ = false;
  last_ = now;
  options_.notify(within());
}

void StartupProgress::silenceAhead(std::int64_t bytes) {
  if (!options_.notify) return;
  silentTime_ = std::chrono::microseconds(std::max<std::int64_t>(bytes, 0) /
                                          (kSlowBytesPerSecond / 1'000'000));
  due_ = true;
}

std::int64_t StartupProgress::fileBytes() const {
  const char* file = sqlite3_db_filename(db_, "main");
  if (file == nullptr || *file == '\0') return 0;
  std::error_code error;
  const auto bytes = std::filesystem::file_size(file, error);
  return error ? 0 : static_cast<std::int64_t>(bytes);
}

}  // namespace tarvo
