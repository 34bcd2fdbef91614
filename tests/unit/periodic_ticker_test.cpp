#include "common/clock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "fake_clock.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing_support::FakeClock;
using testing_support::utcTime;

const TimePoint kStart = utcTime(2026, 12, 14, 9, 0, 0);

TEST(PeriodicTickerTest, TheFirstTickComesOnePeriodAfterStart) {
  FakeClock clock(kStart);
  PeriodicTicker ticker(clock, 100ms);
  ASSERT_TRUE(ticker.wait({}));
  EXPECT_EQ(clock.now(), kStart + 100ms);
  EXPECT_THAT(clock.sleeps(), ElementsAre(100ms));
}

TEST(PeriodicTickerTest, ALongCycleLeavesOneTickWaitingAndDropsTheRest) {
  FakeClock clock(kStart);
  PeriodicTicker ticker(clock, 400ms);
  ASSERT_TRUE(ticker.wait({}));  // t = 400 ms
  clock.advance(1400ms);         // a cycle overrunning the ticks at 800, 1200 and 1600 ms
  ASSERT_TRUE(ticker.wait({}));  // the one waiting tick: at once, no sleep
  EXPECT_EQ(clock.sleeps().size(), 1u);
  ASSERT_TRUE(ticker.wait({}));  // then back on the grid at 2000 ms, not a burst
  EXPECT_EQ(clock.now(), kStart + 2000ms);
  EXPECT_THAT(clock.sleeps(), ElementsAre(400ms, 200ms));
}

TEST(PeriodicTickerTest, ACycleEndingOnATickTakesItAtOnce) {
  FakeClock clock(kStart);
  PeriodicTicker ticker(clock, 400ms);
  ASSERT_TRUE(ticker.wait({}));
  clock.advance(400ms);
  ASSERT_TRUE(ticker.wait({}));
  ASSERT_TRUE(ticker.wait({}));
  EXPECT_EQ(clock.now(), kStart + 1200ms);
  EXPECT_THAT(clock.sleeps(), ElementsAre(400ms, 400ms));
}

TEST(PeriodicTickerTest, StopEndsAWaitOnTheSystemClock) {
  // An hour's period: only the stop request can end these waits.
  PeriodicTicker ticker(systemClock(), 1h);
  std::stop_source stop;
  std::jthread stopper([&] { stop.request_stop(); });
  EXPECT_FALSE(ticker.wait(stop.get_token()));
  EXPECT_FALSE(systemClock().sleepFor(1h, stop.get_token()));
}

}  // namespace
}  // namespace tarvo
