/*
 * Checks on the real steady clock that a periodic ticker holds at most one overdue tick, stays on
 * its original grid and ends a wait once a stop is requested.
 */
#include "common/ticker.h"

#include <gtest/gtest.h>

#include <thread>

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(PeriodicTickerTest, TheFirstTickComesOnePeriodAfterStart) {
  // Read before the ticker exists, so the measured time cannot come out shorter than the period.
  const auto started = Clock::now();
  PeriodicTicker ticker(100ms);
  std::stop_source stop;
  ASSERT_TRUE(ticker.wait(stop.get_token()));
  EXPECT_GE(Clock::now() - started, 100ms);
}

TEST(PeriodicTickerTest, ALongCycleLeavesOneTickWaitingAndDropsTheRest) {
  PeriodicTicker ticker(200ms);
  std::stop_source stop;
  const auto started = Clock::now();
  ASSERT_TRUE(ticker.wait(stop.get_token()));  // t = 200 ms
  std::this_thread::sleep_for(700ms);           // a cycle overrunning ticks at 400, 600, 800
  const auto late = Clock::now();
  ASSERT_TRUE(ticker.wait(stop.get_token()));  // the one waiting tick: at once, not at 1000
  EXPECT_LT(Clock::now() - late, 60ms);
  ASSERT_TRUE(ticker.wait(stop.get_token()));  // then back on the grid, not a burst
  const auto elapsed = Clock::now() - started;
  // The next grid point is 5 × 200 = 1000 ms; a burst of the missed ticks would return near 900.
  EXPECT_GE(elapsed, 1000ms);
  EXPECT_LT(elapsed, 1150ms);
}

TEST(PeriodicTickerTest, StopEndsAWaitAtOnce) {
  PeriodicTicker ticker(10s);
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  const auto started = Clock::now();
  EXPECT_FALSE(ticker.wait(stop.get_token()));
  EXPECT_LT(Clock::now() - started, 2s);
  // The stop is already requested, so this returns without sleeping.
  EXPECT_FALSE(sleepFor(stop.get_token(), 10s));
}

}  // namespace
}  // namespace tarvo
