// sing-box check and systemctl that never return: each is killed at its limit, with all it
// started, and the run goes on as when the command had failed.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent_fixture.h"
#include "api/status_handlers.h"
#include "database/users.h"
#include "living_processes.h"
#include "singbox/generator.h"
#include "test_support.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using test_support::livingProcesses;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing_support::logLines;

// The expected messages below spell this limit out as "300ms", so a new value here needs new texts
// there.
constexpr auto kHungLimit = 300ms;

std::uint64_t timeouts(Agent& agent) {
  return agent.counters.failedSteps[static_cast<std::size_t>(FailedStep::CommandTimeout)].get();
}

struct HungCase {
  const char* name;
  std::vector<std::string> hung;  // of "check", "reload", "restart", "is-active"
  const char* error;              // nullptr: the run succeeds
  // Compared whole and in order. A check that answers leaves a "begin" and an "end" line; one that
  // is killed leaves "begin" alone.
  std::vector<std::string> calls;
  bool backupRestored;
  bool lingers = false;  // answers at once, leaving a child that holds its output
};

// GoogleTest finds this by argument-dependent lookup and shows the name in its output; without it
// a parameter would be printed as raw bytes.
void PrintTo(const HungCase& c, std::ostream* os) { *os << c.name; }

class HungCommandTest : public test_support::AgentFixture,
                        public ::testing::WithParamInterface<HungCase> {
 protected:
  HungCommandTest() {
    // The hung commands get a short limit; those that answer keep a long one.
    for (const auto& verb : GetParam().hung) {
      if (verb == "check") commandLimits_.check = kHungLimit;
      if (verb == "reload") commandLimits_.reload = kHungLimit;
      if (verb == "restart") commandLimits_.restart = kHungLimit;
      if (verb == "is-active") commandLimits_.status = kHungLimit;
    }
  }

  // The sleep's duration marks this test's hung processes among all others on the machine.
  std::string marker() const { return "7" + std::to_string(::getpid()) + "3"; }

  // Name of the file that makes a command hang: "reload" gives "reload.hang", or "reload.linger"
  // in a lingering case. For check the name is the same whatever `lingers` says.
  static std::string hangFile(const std::string& verb) {
    if (verb == "check") return "check.sleep";
    return verb + (GetParam().lingers ? ".linger" : ".hang");
  }
  void hang() {
    for (const auto& verb : GetParam().hung) writeFile(hangFile(verb), marker());
  }
  void answer() {
    for (const auto& verb : GetParam().hung) std::filesystem::remove(path(hangFile(verb)));
  }
  // Group 0 switches off the match by process group, leaving the marker in the command line as the
  // one criterion.
  bool nothingLeft() const { return livingProcesses(0, marker()).empty(); }
};

TEST_P(HungCommandTest, ARegenerationGoesOnAsWhenTheCommandFailed) {
  const HungCase& c = GetParam();
  // This text is not JSON, so finding it after the run means that the old file is in place and not
  // a generated one.
  writeFile("config.json", "good document");
  User user;
  user.UUID = "k1";
  ASSERT_TRUE(insertUserRow(*agent().store, user).has_value());
  hang();

  ::testing::internal::CaptureStderr();
  Result<void> result = regenerateSingBoxConfig(agent());
  auto lines = logLines(::testing::internal::GetCapturedStderr());
  if (c.error == nullptr) {
    EXPECT_TRUE(result.has_value()) << result.error().message;
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.error);
  }
  EXPECT_THAT(takeCalls(), ElementsAreArray(c.calls));
  // Comparing two booleans checks both directions: where no restore is expected, the old text
  // still being there is a failure too.
  EXPECT_EQ(readFile("config.json") == "good document", c.backupRestored);
  EXPECT_EQ(timeouts(agent()), c.hung.size());
  // Only the first hung command's log line is looked for: with reload and restart both hung, that
  // is the reload's.
  const std::string first = c.hung.front();
  const std::string killed = first == "check"
                                 ? path("sing-box") + " check -c " + path("config.json")
                                 : path("systemctl") + " " + first + " sing-box";
  EXPECT_THAT(lines, Contains((c.lingers ? "Command ended, but what it started held its output "
                                           "for 300ms and was killed: "
                                         : "Command timed out after 300ms and was killed: ") +
                              killed));
  // Polled, because a killed process can stay visible in /proc for a moment after the run returns.
  EXPECT_TRUE(eventually([this] { return nothingLeft(); }));

  // The lock was given back: the next change runs its own apply.
  answer();
  // A second key makes the proof: "k2" can be in config.json only if this run wrote the file anew.
  user.UUID = "k2";
  ASSERT_TRUE(insertUserRow(*agent().store, user).has_value());
  auto next = regenerateSingBoxConfig(agent());
  EXPECT_TRUE(next.has_value()) << next.error().message;
  EXPECT_THAT(takeCalls(), Contains("systemctl reload sing-box"));
  EXPECT_THAT(readFile("config.json"), HasSubstr("\"k2\""));
}

// The cases follow how far a run gets. A hung check ends it before systemctl is called, and the
// old config is back. A hung reload leads to a restart, and if that answers the run succeeds. A
// reload that ended but left a child counts as done, so no restart follows. When both hang the run
// fails, yet the new config stays.
INSTANTIATE_TEST_SUITE_P(
    Regeneration, HungCommandTest,
    ::testing::Values(HungCase{"Check",
                               {"check"},
                               "config validation failed: validation failed: timed out after 300ms",
                               {"sing-box check -c begin"},
                               true},
                      HungCase{"ReloadThenRestartAnswers",
                               {"reload"},
                               nullptr,
                               {"sing-box check -c begin", "sing-box check -c end",
                                "systemctl reload sing-box", "systemctl restart sing-box"},
                               false},
                      HungCase{"ReloadLeavesAChildOnItsOutput",
                               {"reload"},
                               nullptr,
                               {"sing-box check -c begin", "sing-box check -c end",
                                "systemctl reload sing-box"},
                               false,
                               true},
                      HungCase{"ReloadAndRestart",
                               {"reload", "restart"},
                               "failed to restart sing-box: timed out after 300ms",
                               {"sing-box check -c begin", "sing-box check -c end",
                                "systemctl reload sing-box", "systemctl restart sing-box"},
                               false}),
    [](const auto& info) { return std::string(info.param.name); });

// A suite of its own, so that the is-active case runs only the health test and not the
// regeneration test, which belongs to the base's suite.
class HungStatusTest : public HungCommandTest {};

TEST_P(HungStatusTest, HealthAnswersWithAnEmptyState) {
  // What a killed is-active printed is no state.
  writeFile("is-active.out", "active\n");
  hang();
  Response response = healthCheckHandler(agent(), Request{});
  EXPECT_EQ(response.status, 200);
  EXPECT_THAT(response.body, HasSubstr("\"sing_box\":\"\""));
  EXPECT_EQ(timeouts(agent()), 1u);
  EXPECT_TRUE(eventually([this] { return nothingLeft(); }));

  // With the hang file gone the same is-active.out gives "active", so the empty state above came
  // from the kill and not from missing output.
  answer();
  EXPECT_THAT(healthCheckHandler(agent(), Request{}).body, HasSubstr("\"sing_box\":\"active\""));
}

INSTANTIATE_TEST_SUITE_P(Health, HungStatusTest,
                         ::testing::Values(HungCase{"IsActive", {"is-active"}, nullptr, {}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvo
