/*
 * Feeds hand-written kernel text to the parsers, then runs the reader that combines them, first on
 * a fake proc tree under a temporary root and then on the test process itself. The parsers yield
 * raw ticks and pages, which the reader turns into seconds and bytes, so expected values are
 * computed from the machine's own tick rate and page size. Bad input gives an error, while an
 * unlimited or unavailable descriptor limit is an empty value inside a successful result.
 */
#include "metrics/process_stats.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tarvo {
namespace {

// A stat line with `name` as the command and fields 14, 15, 22, 23, 24 set apart.
std::string statLine(const std::string& name) {
  return "4242 (" + name +
         ") S 1 4242 4242 0 -1 4194560 900 0 0 0 250 120 0 0 20 0 9 0 123456 232263680 4425 "
         "18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 17 1 0 0 0 0 0\n";
}

TEST(ProcessStatsTest, TheStatLineIsReadFromAfterTheCommandsLastParenthesis) {
  // The command may itself hold spaces and parentheses. With "x) S 9 9 (y", stopping at the first
  // closing parenthesis would take the inner S as the state and shift the fields after it.
  for (const std::string name : {"tarvo-agent", "a b", "x) S 9 9 (y", ")", ""}) {
    auto fields = parseProcessStat(statLine(name));
    ASSERT_TRUE(fields.has_value()) << name << ": " << fields.error().message;
    EXPECT_EQ(fields->userTicks, 250u) << name;
    EXPECT_EQ(fields->systemTicks, 120u);
    EXPECT_EQ(fields->startTicks, 123456u);
    EXPECT_EQ(fields->virtualBytes, 232263680u);
    EXPECT_EQ(fields->residentPages, 4425u);
  }
  // In turn: no text, no parentheses, too few fields, and a word where field 14 needs a number.
  for (const std::string bad : {"", "4242 tarvo S 1", "4242 (x) S 1 2 3",
                                "4242 (x) S 1 4242 4242 0 -1 4194560 900 0 0 0 many 120 0 0 20 0 "
                                "9 0 123456 232263680 4425\n"}) {
    EXPECT_FALSE(parseProcessStat(bad).has_value()) << bad;
  }
}

TEST(ProcessStatsTest, BootTimeAndTheDescriptorLimit) {
  EXPECT_EQ(parseBootTime("cpu  1 2 3 4 5\nintr 9\nbtime 1797200000\nprocesses 7\n").value_or(0),
            1797200000u);
  // A key that merely begins with btime must not match.
  EXPECT_FALSE(parseBootTime("cpu  1 2 3 4 5\nbtimes 5\n").has_value());

  const std::string head =
      "Limit                     Soft Limit           Hard Limit           Units\n"
      "Max processes             63704                63704                processes\n";
  auto limit = parseMaxOpenFiles(
      head + "Max open files            1024                 524288               files\n");
  ASSERT_TRUE(limit.has_value());
  EXPECT_EQ(*limit, std::optional<std::uint64_t>(1024));
  limit = parseMaxOpenFiles(
      head + "Max open files            unlimited            unlimited            files\n");
  ASSERT_TRUE(limit.has_value());
  // Unlimited parses successfully with no number inside, whereas the missing row below is an
  // error.
  EXPECT_EQ(*limit, std::nullopt);
  EXPECT_FALSE(parseMaxOpenFiles(head).has_value());
}

TEST(ProcessStatsTest, AFakeProcTreeInTheKernelsUnits) {
  std::string pattern = (std::filesystem::temp_directory_path() / "process_stats.XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern names the real directory only after
  // this call.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path root = pattern;
  auto write = [&root](const std::string& name, const std::string& text) {
    std::filesystem::create_directories((root / name).parent_path());
    std::ofstream(root / name) << text;
  };
  write("proc/self/stat", statLine("tarvo-agent"));
  write("proc/stat", "cpu  1 2 3 4 5\nbtime 1797200000\n");
  for (const char* fd : {"0", "1", "2", "7"}) write(std::string("proc/self/fd/") + fd, "");

  auto stats = readProcessStats(root);
  ASSERT_TRUE(stats.has_value()) << stats.error().message;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  // 250 user and 120 system ticks make 370, which is 3.7 seconds at 100 ticks a second.
  EXPECT_DOUBLE_EQ(stats->cpuSeconds, 370 / ticks);
  EXPECT_DOUBLE_EQ(stats->startTimeSeconds, 1797200000 + 123456 / ticks);
  EXPECT_EQ(stats->residentBytes, 4425u * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(stats->virtualBytes, 232263680u);
  EXPECT_EQ(stats->openFds, 4u);
  EXPECT_EQ(stats->maxFds, std::nullopt);  // no limits file: left out

  // Without the boot time no start time can be worked out, so the whole read fails.
  std::filesystem::remove(root / "proc/stat");
  EXPECT_FALSE(readProcessStats(root).has_value());
  std::filesystem::remove_all(root);
}

TEST(ProcessStatsTest, TheRealProcessCountsTheDescriptorsItOpens) {
  auto before = readProcessStats();
  ASSERT_TRUE(before.has_value()) << before.error().message;
  const int extra = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(extra, 0);
  auto after = readProcessStats();
  ::close(extra);
  ASSERT_TRUE(after.has_value());
  // Comparing two readings cancels any descriptor the reader itself holds while counting.
  EXPECT_EQ(after->openFds, before->openFds + 1);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(after->startTimeSeconds, now);
  EXPECT_GT(after->startTimeSeconds, now - 3600);
  EXPECT_GT(after->residentBytes, 0u);
  EXPECT_TRUE(after->maxFds.has_value());
}

}  // namespace
}  // namespace tarvo
