#include "common/process.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "living_processes.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using test_support::livingProcesses;

constexpr auto kLongLimit = 30s;

TEST(ProcessTest, CapturesTheChosenStreamsAndTheExitStatus) {
  const std::string script = "printf out; printf err >&2; exit 3";
  auto stdoutOnly = runProcess({"sh", "-c", script}, Capture::StdoutOnly, kLongLimit);
  ASSERT_TRUE(stdoutOnly.has_value()) << stdoutOnly.error().message;
  EXPECT_EQ(stdoutOnly->output, "out");
  EXPECT_EQ(stdoutOnly->exitCode, 3);
  EXPECT_FALSE(stdoutOnly->timedOut);
  EXPECT_FALSE(stdoutOnly->outputHeld);

  auto both = runProcess({"sh", "-c", script}, Capture::StdoutAndStderr, kLongLimit);
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->output, "outerr");

  auto missing = runProcess({"/nonexistent/program"}, Capture::StdoutOnly, kLongLimit);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "exec: \"/nonexistent/program\": No such file or directory");
}

TEST(ProcessTest, TheChildStartsWithNoSignalBlocked) {
  // The agent blocks SIGINT, SIGTERM and SIGHUP in every thread for its sigwait.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGHUP);
  sigaddset(&blocked, SIGTERM);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &blocked, &before);
  auto run =
      runProcess({"sh", "-c", "grep '^SigBlk' /proc/$$/status"}, Capture::StdoutOnly, kLongLimit);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->output, "SigBlk:\t0000000000000000\n");
}

struct HangCase {
  const char* name;
  const char* script;  // SLEEP stands for a sleep of a duration unique to the test
  bool timedOut;
  int exitCode;
};

void PrintTo(const HangCase& c, std::ostream* os) { *os << c.name; }

class HangingChildTest : public ::testing::TestWithParam<HangCase> {};

TEST_P(HangingChildTest, AtTheLimitTheWholeGroupIsKilledAndNothingIsLeft) {
  // The sleep's duration marks this test's processes among all others on the machine.
  const std::string marker = "7" + std::to_string(::getpid()) + "1";
  std::string script = GetParam().script;
  for (auto at = script.find("SLEEP"); at != std::string::npos; at = script.find("SLEEP")) {
    script.replace(at, 5, "sleep " + marker);
  }

  auto run = runProcess({"sh", "-c", "echo $$; " + script}, Capture::StdoutOnly, 300ms);
  ASSERT_TRUE(run.has_value()) << run.error().message;
  EXPECT_EQ(run->timedOut, GetParam().timedOut);
  EXPECT_EQ(run->outputHeld, !GetParam().timedOut);  // every case here reaches the limit
  EXPECT_EQ(run->exitCode, GetParam().exitCode);

  // The child leads its own group; its number is the first line it wrote (when it got that far).
  const pid_t group = run->output.empty() ? 0 : std::stoi(run->output);
  EXPECT_TRUE(eventually([&] { return livingProcesses(group, marker).empty(); }));
}

INSTANTIATE_TEST_SUITE_P(
    Hangs, HangingChildTest,
    ::testing::Values(HangCase{"SleepsForever", "SLEEP", true, -1},
                      HangCase{"GrandchildHoldsThePipeAndBothSleep", "SLEEP & SLEEP", true, -1},
                      HangCase{"ClosesItsOutputAndSleeps", "exec >/dev/null; SLEEP", true, -1},
                      HangCase{"EndsLeavingAGrandchildOnThePipe", "SLEEP & exit 4", false, 4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProcessTest, AGrandchildThatLeftTheGroupDoesNotKeepTheReaderWaiting) {
  const std::string marker = "7" + std::to_string(::getpid()) + "2";
  // setsid puts the grandchild out of reach of the group's kill; it still holds the pipe.
  auto run = runProcess({"sh", "-c", "setsid sleep " + marker + " & sleep " + marker},
                        Capture::StdoutOnly, 300ms);
  ASSERT_TRUE(run.has_value());
  EXPECT_TRUE(run->timedOut);
  for (const auto& escaped : livingProcesses(0, marker)) ::kill(escaped.pid, SIGKILL);
  EXPECT_TRUE(eventually([&] { return livingProcesses(0, marker).empty(); }));
}

TEST(ProcessTest, LimitsReadAsTheErrorsShowThem) {
  EXPECT_EQ(limitText(15s), "15s");
  EXPECT_EQ(limitText(250ms), "250ms");
}

}  // namespace
}  // namespace tarvo
