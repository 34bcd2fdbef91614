#pragma once
// Signs of life from the store's start-up steps (the migration, the traffic totals' first build,
// the one-time conversion to incremental auto-vacuum). On a large store they take minutes before
// the API listens; the caller (systemd's start time-out, through app) is told now and then that
// they still move, so a step that works is never cut and one that hangs still ends.
#include <chrono>
#include <cstdint>
#include <functional>

#include "common/time_text.h"

struct sqlite3;

namespace tarvo {

class Clock;

// Told that a start-up step still works; `within` is how long the next sign may take before the
// caller may take the step for hung.
using ProgressNotifier = std::function<void(std::chrono::microseconds within)>;

struct ProgressOptions {
  // Empty: nobody is told and the steps run as they always did.
  ProgressNotifier notify{};
  // What the pace is measured by; the system clock when null.
  const Clock* clock = nullptr;
  // At most one sign per interval; each allows three intervals for the next one, so a late
  // statement or a loaded machine never misses a beat, while a hung step is ended soon.
  std::chrono::microseconds interval = std::chrono::seconds(5);
};

// Watches one connection through SQLite's progress handler while it lives: SQLite calls it every
// few thousand virtual-machine steps of any statement (a VACUUM's and a build's included), and it
// passes a sign on when an interval has passed. It never interrupts a statement.
class StartupProgress {
 public:
  StartupProgress(sqlite3* db, ProgressOptions options);
  ~StartupProgress();
  StartupProgress(const StartupProgress&) = delete;
  StartupProgress& operator=(const StartupProgress&) = delete;

  // What each sign allows: three intervals, plus the time a slow disk needs for the silent work
  // ahead.
  std::chrono::microseconds within() const { return 3 * options_.interval + silentTime_; }

  // Before a step with stretches that run no statement step, so no handler call, over up to
  // `bytes`: a sort of a table's rows (the totals' build), the copy of a file (a VACUUM ends by
  // copying the rebuilt file back) or of the write-ahead log (a checkpoint). Until the next call,
  // every sign also allows the time a slow disk needs for them; 0 once the step is done. The next
  // handler call signs whatever the interval, so the step's first stretch of statement steps
  // (reading the rows it sorts, the table it copies) announces the longer allowance before any
  // silence: a step with nothing to do says nothing.
  void silenceAhead(std::int64_t bytes);
  // The store's file: a bound on what its sorts and copies go over (0 when unknown).
  std::int64_t fileBytes() const;

  // A sign when an interval has passed since the last one, or when the allowance changed.
  void tick();

 private:
  static int onSteps(void* self);

  sqlite3* db_;
  ProgressOptions options_;
  TimePoint last_;
  std::chrono::microseconds silentTime_{0};
  bool due_ = false;
};

// silenceAhead over the store's file for one scope, when there is a `progress`: the regular
// allowance is back when it ends.
class SilentStretch {
 public:
  explicit SilentStretch(StartupProgress* progress) : progress_(progress) {
    if (progress_ != nullptr) progress_->silenceAhead(progress_->fileBytes());
  }
  ~SilentStretch() {
    if (progress_ != nullptr) progress_->silenceAhead(0);
  }
  SilentStretch(const SilentStretch&) = delete;
  SilentStretch& operator=(const SilentStretch&) = delete;

 private:
  StartupProgress* progress_;
};

}  // namespace tarvo
