#include "common/clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

TEST(PeriodicTickerOnTheWallClockTest, TheFirstTickComesOnePeriodAfterStart) {
  const auto started = Steady::now();
  PeriodicTicker ticker(systemClock(), 100ms);
  std::stop_source stop;
  ASSERT_TRUE(ticker.wait(stop.get_token()));
  EXPECT_GE(Steady::now() - started, 100ms);
}

TEST(PeriodicTickerOnTheWallClockTest, ALongCycleLeavesOneTickWaitingAndDropsTheRest) {
  PeriodicTicker ticker(systemClock(), 200ms);
  std::stop_source stop;
  const auto started = Steady::now();
  ASSERT_TRUE(ticker.wait(stop.get_token()));  // t = 200 ms
  std::this_thread::sleep_for(700ms);           // a cycle overrunning ticks at 400, 600, 800
  const auto late = Steady::now();
  ASSERT_TRUE(ticker.wait(stop.get_token()));  // the one waiting tick: at once, not at 1000
  EXPECT_LT(Steady::now() - late, 60ms);
  ASSERT_TRUE(ticker.wait(stop.get_token()));  // then back on the grid, not a burst
  const auto elapsed = Steady::now() - started;
  EXPECT_GE(elapsed, 1000ms);
  EXPECT_LT(elapsed, 1150ms);
}

TEST(PeriodicTickerOnTheWallClockTest, StopEndsAWaitAtOnce) {
  PeriodicTicker ticker(systemClock(), 10s);
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  const auto started = Steady::now();
  EXPECT_FALSE(ticker.wait(stop.get_token()));
  EXPECT_LT(Steady::now() - started, 2s);
  EXPECT_FALSE(systemClock().sleepFor(10s, stop.get_token()));
}

}  // namespace
}  // namespace tarvo
