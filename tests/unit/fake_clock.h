#pragma once
// A clock that tests move by hand; sleeping moves it to the deadline at once. After `pauseAfter`
// sleeps it blocks further sleepers until they are stopped, so a task loop can be counted.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "common/clock.h"

namespace tarvo::testing_support {

class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start) : now_(start) {}

  TimePoint now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  bool sleepUntil(TimePoint deadline, std::stop_token stop) const override {
    std::unique_lock lock(mutex_);
    sleeps_.push_back(deadline - now_);
    if (deadline > now_) now_ = deadline;
    slept_.notify_all();
    if (sleeps_.size() > pauseAfter_) {
      std::condition_variable_any parked;
      parked.wait(lock, stop, [] { return false; });
    }
    return !stop.stop_requested();
  }

  void set(TimePoint t) {
    std::lock_guard lock(mutex_);
    now_ = t;
  }
  void advance(std::chrono::microseconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
  }
  void pauseAfter(std::size_t sleeps) {
    std::lock_guard lock(mutex_);
    pauseAfter_ = sleeps;
  }
  // Waits (really) until `count` sleeps have begun; false after 10 s.
  bool waitForSleeps(std::size_t count) const {
    std::unique_lock lock(mutex_);
    return slept_.wait_for(lock, std::chrono::seconds(10),
                           [&] { return sleeps_.size() >= count; });
  }
  std::vector<std::chrono::microseconds> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable slept_;
  mutable TimePoint now_;
  mutable std::vector<std::chrono::microseconds> sleeps_;
  std::size_t pauseAfter_ = SIZE_MAX;
};

// A local time at which tests run: 2025-03-10 12:00:00 in the test's zone would depend on TZ,
// so tests build times from UTC and read local fields through the same functions as the agent.
inline TimePoint utcTime(int year, unsigned month, unsigned day, int hour = 0, int minute = 0,
                         int second = 0) {
  using namespace std::chrono;
  return TimePoint(sys_days(std::chrono::year(year) / month / day) + hours(hour) +
                   minutes(minute) + seconds(second));
}

}  // namespace tarvo::testing_support
