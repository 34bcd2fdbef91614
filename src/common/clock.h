#pragma once
// Clocks and tickers for background tasks: the shipped binary uses the system's, tests pass
// their own so that minutes, months and pauses pass at once.
#include <chrono>
#include <stop_token>

#include "common/time_text.h"

namespace tarvo {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Returns at `deadline`, or early with false when `stop` is requested.
  virtual bool sleepUntil(TimePoint deadline, std::stop_token stop) const = 0;
  bool sleepFor(std::chrono::microseconds pause, std::stop_token stop) const {
    return sleepUntil(now() + pause, std::move(stop));
  }
};

// The wall clock; one shared instance, it has no state.
const Clock& systemClock();

class Ticker {
 public:
  virtual ~Ticker() = default;
  // Waits for the next tick; false when `stop` was requested.
  virtual bool wait(std::stop_token stop) = 0;
};

// Ticks every `period`, the first one period after construction. Ticks that fall due while the
// caller is busy collapse into one, taken at once; later ones keep the original cadence.
class PeriodicTicker : public Ticker {
 public:
  PeriodicTicker(const Clock& clock, std::chrono::microseconds period)
      : clock_(clock), period_(period), next_(clock.now() + period) {}
  bool wait(std::stop_token stop) override;

 private:
  const Clock& clock_;
  std::chrono::microseconds period_;
  TimePoint next_;
};

}  // namespace tarvo
