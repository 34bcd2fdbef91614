/*
 * Checks how CPU, memory and bandwidth figures are derived from the kernel's text files, using a
 * made-up tree under a temporary root. A test writes the counters, constructs a sampler, which
 * takes its base readings then, rewrites the counters and calls sample() with a time of its
 * choosing. No real clock is involved, so the expected rates are exact. The last test also calls
 * the file readers directly.
 */
#include "metrics/sampler.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tarvo {
namespace {

using namespace std::chrono_literals;

// A fake /proc and /sys tree in a temporary directory.
class SamplerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() replaces the X's inside the string itself, so pattern holds the real directory
    // name only after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "sampler_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void write(const std::string& name, const std::string& text) {
    std::filesystem::create_directories((root_ / name).parent_path());
    std::ofstream(root_ / name) << text;
  }
  // The fields are user, nice, system, idle and iowait, followed by values that never change. The
  // constant 7, 9 and 500 cancel out in the difference between two readings, so only the three
  // arguments affect a usage figure.
  void cpu(std::uint64_t user, std::uint64_t idle, std::uint64_t iowait = 0) {
    write("proc/stat", "cpu  " + std::to_string(user) + " 0 0 " + std::to_string(idle) + " " +
                           std::to_string(iowait) + " 7 9 500 0 0\ncpu0 1 2 3 4 5 6 7 8 9 10\n");
  }
  void net(const std::string& name, std::uint64_t rx, std::uint64_t tx) {
    write("sys/class/net/" + name + "/statistics/rx_bytes", std::to_string(rx) + "\n");
    write("sys/class/net/" + name + "/statistics/tx_bytes", std::to_string(tx) + "\n");
  }

  const TimePoint start_ = TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 12 / 14));
  std::filesystem::path root_;
};

TEST_F(SamplerTest, TheFirstSampleMeasuresFromTheStartUpReadings) {
  cpu(1000, 9000);
  net("eth0", 1'000'000, 5'000'000);
  write("proc/meminfo", "MemTotal:       2000000 kB\nMemFree:  100 kB\nMemAvailable:   500000 kB\n");
  MetricsSampler sampler(root_, start_);
  cpu(1300, 9700, 100);  // busy 400 (iowait counts as busy) of 1100
  // Bandwidth is in megabits per second: 1,250,000 received bytes are 10,000,000 bits, which over
  // 10 s gives 1.0, and the 2,500,000 sent bytes give 2.0. Memory is (2,000,000 - 500,000) /
  // 2,000,000 = 75%, taken from MemAvailable and not from MemFree.
  net("eth0", 2'250'000, 5'000'000 + 2'500'000);
  auto sample = sampler.sample(start_ + 10s);
  EXPECT_EQ(sample.Timestamp, start_ + 10s);
  EXPECT_DOUBLE_EQ(sample.CPUUsage, 400.0 / 1100 * 100);
  EXPECT_DOUBLE_EQ(sample.MemoryUsage, 75.0);
  EXPECT_DOUBLE_EQ(sample.RxBandwidth, 1.0);  // 1.25 MB in 10 s
  EXPECT_DOUBLE_EQ(sample.TxBandwidth, 2.0);
}

TEST_F(SamplerTest, TheIntervalIsTheTrueTimeSinceTheLastSample) {
  net("ens3", 0, 0);
  MetricsSampler sampler(root_, start_);
  net("ens3", 1'250'000, 0);
  EXPECT_DOUBLE_EQ(sampler.sample(start_ + 10s).RxBandwidth, 1.0);
  // 3,125,000 bytes are 25,000,000 bits, so 25 s gives 1.0; dividing by a fixed 10 s would give
  // 2.5.
  net("ens3", 1'250'000 + 3'125'000, 0);
  EXPECT_DOUBLE_EQ(sampler.sample(start_ + 35s).RxBandwidth, 1.0);  // 3.125 MB over 25 s
}

TEST_F(SamplerTest, InterfaceProbeOrderAndTheDefaultRouteFallback) {
  struct Case {
    std::vector<std::string> present;
    std::string route;  // default route's interface, "" for none
    std::string used;   // "" when none can be read
  };
  // The fixed names win over the default route, as the case with both ens18 and eth0 shows. The
  // route matters only when none of those names is present: eno1 is found through it, and without
  // a route it is not used.
  const std::vector<Case> cases = {
      {{"eth0", "ens3"}, "", "eth0"},
      {{"ens3", "ens5"}, "", "ens3"},
      {{"enp0s3"}, "", "enp0s3"},
      {{"eno1"}, "eno1", "eno1"},
      {{"ens18", "eth0"}, "ens18", "eth0"},
      {{"eno1"}, "", ""},
      {{}, "", ""},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    std::string routes = "Iface\tDestination\tGateway \tFlags\n";
    // The loopback row has a non-zero destination, so it must not be mistaken for the default
    // route, whose destination is 00000000.
    routes += "lo\t0000007F\t00000000\t0001\n";
    if (!c.route.empty()) routes += c.route + "\t00000000\t0101A8C0\t0003\n";
    write("proc/net/route", routes);
    for (const auto& name : c.present) net(name, 0, 0);
    MetricsSampler sampler(root_, start_);
    // The interfaces that should be ignored get 99,000,000 bytes, which would read as 79.2, so a
    // wrong choice cannot pass for the expected 1.0.
    for (const auto& name : c.present) net(name, name == c.used ? 1'250'000 : 99'000'000, 0);
    const double expected = c.used.empty() ? 0.0 : 1.0;
    EXPECT_DOUBLE_EQ(sampler.sample(start_ + 10s).RxBandwidth, expected) << c.used;
  }
}

TEST_F(SamplerTest, CountersGoingBackwardsOrStandingStillMeasureZero) {
  cpu(1000, 9000);
  net("eth0", 5'000'000, 5'000'000);
  MetricsSampler sampler(root_, start_);
  // With no ticks between the readings the CPU total is zero, and the result has to be 0 and not
  // the outcome of a division by zero.
  auto same = sampler.sample(start_ + 10s);  // identical counters
  EXPECT_EQ(same.CPUUsage, 0);
  EXPECT_EQ(same.RxBandwidth, 0);

  // Each counter is now below its previous reading, where a plain unsigned subtraction would wrap
  // to a huge value.
  cpu(10, 90);                 // counters reset
  net("eth0", 1'000, 10'000);  // interface re-created
  auto reset = sampler.sample(start_ + 20s);
  EXPECT_EQ(reset.CPUUsage, 0);
  EXPECT_EQ(reset.RxBandwidth, 0);
  EXPECT_EQ(reset.TxBandwidth, 0);

  // The reset reading became the base: user went from 10 to 60 and idle from 90 to 140, so 50 busy
  // ticks out of 100 give 50%.
  cpu(60, 140);  // measured from the new base
  net("eth0", 1'000 + 1'250'000, 10'000);
  auto after = sampler.sample(start_ + 30s);
  EXPECT_DOUBLE_EQ(after.CPUUsage, 50.0);
  EXPECT_DOUBLE_EQ(after.RxBandwidth, 1.0);
}

TEST_F(SamplerTest, UnreadableOrOddFilesGiveZero) {
  MetricsSampler sampler(root_, start_);  // nothing there at all
  auto empty = sampler.sample(start_ + 10s);
  EXPECT_EQ(empty.CPUUsage, 0);
  EXPECT_EQ(empty.MemoryUsage, 0);
  EXPECT_EQ(empty.RxBandwidth, 0);

  write("proc/stat", "intr 1 2 3 4 5 6\n");
  EXPECT_FALSE(readCPUStat(root_));
  // A cpu line with too few fields is refused as a whole, whereas a field that is not a number, as
  // in the next case, reads as 0 and leaves the later fields in their places.
  write("proc/stat", "cpu 1 2 3\n");
  EXPECT_FALSE(readCPUStat(root_));
  write("proc/stat", "cpu  x 2 3 4 5 6\n");
  auto odd = readCPUStat(root_);
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->user, 0u);
  EXPECT_EQ(odd->iowait, 5u);

  // Without MemTotal there is nothing to divide by, so the usage is 0. Without MemAvailable the
  // available amount counts as 0, and the usage becomes 100%.
  write("proc/meminfo", "MemAvailable: 10 kB\n");
  EXPECT_EQ(collectMemoryUsage(root_), 0);
  write("proc/meminfo", "MemTotal: 100 kB\n");
  EXPECT_EQ(collectMemoryUsage(root_), 100);
}

}  // namespace
}  // namespace tarvo
