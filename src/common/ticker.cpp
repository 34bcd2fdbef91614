/*
 * Waits on the steady clock that a stop request can cut short. The ticker keeps the next due time
 * and moves it on by whole periods, so ticks stay on the grid set at construction.
 */
#include "common/ticker.h"

namespace tarvo {

PeriodicTicker::PeriodicTicker(std::chrono::steady_clock::duration period)
    : period_(period), next_(std::chrono::steady_clock::now() + period) {}

bool PeriodicTicker::wait(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (now >= next_) {
    // Late: one tick was waiting. Fire it now and drop the others that fell due meanwhile.
    const auto missed = (now - next_) / period_;
    next_ += period_ * (missed + 1);
    return !stop.stop_requested();
  }
  const auto due = next_;
  // The predicate is constantly false, so a timeout and a stop both come back as false; the stop
  // check below tells them apart.
  if (wakeup_.wait_until(lock, stop, due, [] { return false; })) return false;
  if (stop.stop_requested()) return false;
  // Counted from the due time, not from now, so wake-up delays don't add up.
  next_ = due + period_;
  return true;
}

bool sleepFor(std::stop_token stop, std::chrono::steady_clock::duration duration) {
  std::mutex mutex;
  std::condition_variable_any wakeup;
  std::unique_lock lock(mutex);
  // Nothing notifies this condition variable; only the timeout or the stop token ends the wait.
  wakeup.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace tarvo
