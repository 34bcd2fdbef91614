#pragma once
// Periodic ticks for background tasks. A task that runs longer than its period finds at most one
// tick waiting: missed ticks are dropped, never piled up.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace tarvo {

class Ticker {
 public:
  virtual ~Ticker() = default;
  // Blocks until the next tick; false once `stop` is requested.
  virtual bool wait(std::stop_token stop) = 0;
};

// Ticks every `period` of the steady clock, the first one `period` after construction.
class PeriodicTicker final : public Ticker {
 public:
  explicit PeriodicTicker(std::chrono::steady_clock::duration period);
  bool wait(std::stop_token stop) override;

 private:
  const std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
  std::mutex mutex_;
  std::condition_variable_any wakeup_;
};

// Sleeps for `duration` unless `stop` is requested first; false when stopped.
bool sleepFor(std::stop_token stop, std::chrono::steady_clock::duration duration);

}  // namespace tarvo
