/*
 * Times the ticker and the clock's sleep against real elapsed time, so the tests actually wait.
 * Steady clock readings bracket the waits: lower bounds catch an early return, upper bounds catch
 * a late one with slack for a busy machine. Only the last test requests a stop.
 */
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
  EXPECT_GE(Steady::now() - started, 99ms);
}

TEST(PeriodicTickerOnTheWallClockTest, ALongCycleLeavesOneTickWaitingAndDropsTheRest) {
  PeriodicTicker ticker(systemClock(), 400ms);
  std::stop_source stop;
  const auto started = Steady::now();
  ASSERT_TRUE(ticker.wait(stop.get_token()));  // t = 400 ms
  std::this_thread::sleep_for(1400ms);          // a cycle overrunning ticks at 800, 1200, 1600
  const auto late = Steady::now();
  ASSERT_TRUE(ticker.wait(stop.get_token()));  // the one waiting tick: at once, not at 2000
  EXPECT_LT(Steady::now() - late, 150ms);
  ASSERT_TRUE(ticker.wait(stop.get_token()));  // then back on the grid, not a burst
  const auto elapsed = Steady::now() - started;
  EXPECT_GE(elapsed, 2000ms);
  // The bound sits below 2400 ms, the tick after, so a wait that skipped one grid point too many
  // fails.
  EXPECT_LT(elapsed, 2350ms);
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
  // A stop request is permanent, so this sleep begins with its token already stopped and must
  // report false.
  EXPECT_FALSE(systemClock().sleepFor(10s, stop.get_token()));
}

}  // namespace
}  // namespace tarvo
