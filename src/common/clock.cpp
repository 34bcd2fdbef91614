/*
 * Sleeps to a deadline on the wall clock unless stopped, and keeps a ticker's cadence when its
 * caller runs late.
 */
#include "common/clock.h"

#include <condition_variable>
#include <mutex>

namespace tarvo {
namespace {

class SystemClock : public Clock {
 public:
  TimePoint now() const override { return nowTime(); }

  bool sleepUntil(TimePoint deadline, std::stop_token stop) const override {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    const auto until = std::chrono::system_clock::time_point(deadline.time_since_epoch());
    // Nothing notifies `wake`, and the false predicate sends spurious wakeups back to sleep.
    wake.wait_until(lock, stop, until, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

const Clock& systemClock() {
  static const SystemClock clock;
  return clock;
}

bool PeriodicTicker::wait(std::stop_token stop) {
  TimePoint now = clock_.now();
  if (now < next_) {
    if (!clock_.sleepUntil(next_, stop)) return false;
    // Keeps now - next_ from going negative if the clock was set back.
    now = std::max(clock_.now(), next_);
  }
  if (stop.stop_requested()) return false;
  // This tick is taken; every deadline up to now is spent with it.
  const auto behind = (now - next_) / period_;
  // With next_ at 100, a period of 10 and now at 125, behind is 2 and next_ becomes 130.
  next_ += period_ * (behind + 1);
  return true;
}

}  // namespace tarvo
