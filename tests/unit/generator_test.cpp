#include "singbox/generator.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <vector>
#include <thread>

#include "agent_fixture.h"
#include "database/users.h"
#include "keys/key_changes.h"
#include "loopback_server.h"
#include "test_support.h"

namespace tarvo {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsSupersetOf;
using ::testing::Not;

using testing_support::firstColumn;
using testing_support::logLines;

class GeneratorTest : public test_support::AgentFixture {
 protected:
  void addKey(const std::string& uuid, const std::string& routerName = "") {
    User user;
    user.UUID = uuid;
    user.RouterName = routerName;
    ASSERT_TRUE(insertUserRow(*agent().store, user).has_value());
  }

  Result<void> regenerate() { return regenerateSingBoxConfig(agent()); }

  // Runs a regeneration and returns its log lines.
  std::vector<std::string> regenerateLogged(Result<void>* result = nullptr) {
    ::testing::internal::CaptureStderr();
    Result<void> outcome = regenerate();
    auto lines = logLines(::testing::internal::GetCapturedStderr());
    if (result) *result = outcome;
    return lines;
  }
};

TEST_F(GeneratorTest, AChangedDocumentIsBackedUpWrittenCheckedAndReloaded) {
  writeFile("config.json", "old document");
  addKey("k1", "router-1");

  Result<void> result;
  auto lines = regenerateLogged(&result);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_THAT(lines,
              ElementsAre("EXIT MODE: routing traffic directly",
                          "DEBUG: No blacklist file found, skipping", "MAX blocking is DISABLED",
                          "Config changed, reloading sing-box... Final outbound: direct"));
  EXPECT_EQ(readFile("config.json.backup"), "old document");
  EXPECT_NE(readFile("config.json").find("\"uuid\": \"k1\""), std::string::npos);
  EXPECT_THAT(takeCalls(), ElementsAre("sing-box check -c begin", "sing-box check -c end",
                                       "systemctl reload sing-box"));

  // Nothing changed: nothing is written and no command runs.
  lines = regenerateLogged(&result);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(lines.back(), "Config unchanged, skipping reload");
  EXPECT_TRUE(takeCalls().empty());
  EXPECT_EQ(readFile("config.json.backup"), "old document");
}

TEST_F(GeneratorTest, WithNoFileAtStartNoBackupIsMade) {
  ASSERT_TRUE(regenerate().has_value());
  EXPECT_FALSE(exists("config.json.backup"));
  EXPECT_NE(readFile("config.json").find("\"users\": [],"), std::string::npos);
  EXPECT_EQ(takeCalls().size(), 3u);
}

TEST_F(GeneratorTest, AFailedValidationRestoresTheBackupAndReportsSingBoxOutput) {
  writeFile("config.json", "good document");
  writeFile("check.reject", "unknown field \"x\"");

  Result<void> result = regenerate();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(
      result.error().message,
      "config validation failed: validation failed: \x1b[31mFATAL\x1b[0m[0000] decode config at " +
          path("config.json") + ": unknown field \"x\"\n");
  EXPECT_EQ(readFile("config.json"), "good document");
  EXPECT_THAT(takeCalls(), ElementsAre("sing-box check -c begin", "sing-box check -c end"));
}

TEST_F(GeneratorTest, AValidationFailureWithoutBackupIsNotLaterTakenAsApplied) {
  writeFile("check.reject", "bad");
  ASSERT_FALSE(regenerate().has_value());
  std::string rejected = readFile("config.json");
  ASSERT_FALSE(rejected.empty());
  takeCalls();

  // Same document again: it is validated again and still fails, not skipped as unchanged.
  Result<void> result;
  auto lines = regenerateLogged(&result);
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(lines, Not(Contains("Config unchanged, skipping reload")));
  EXPECT_THAT(takeCalls(), ElementsAre("sing-box check -c begin", "sing-box check -c end"));

  // Once sing-box accepts it, it is applied; after that it is unchanged as usual.
  std::filesystem::remove(path("check.reject"));
  ASSERT_TRUE(regenerate().has_value());
  EXPECT_THAT(takeCalls(), ElementsAre("sing-box check -c begin", "sing-box check -c end",
                                       "systemctl reload sing-box"));
  EXPECT_FALSE(exists("config.json.backup"));
  ASSERT_TRUE(regenerate().has_value());
  EXPECT_TRUE(takeCalls().empty());
}

TEST_F(GeneratorTest, AFailedReloadFallsBackToRestart) {
  writeFile("reload.exit", "1");
  ASSERT_TRUE(regenerate().has_value());
  EXPECT_THAT(takeCalls(), ElementsAre("sing-box check -c begin", "sing-box check -c end",
                                       "systemctl reload sing-box", "systemctl restart sing-box"));
}

TEST_F(GeneratorTest, WhenReloadAndRestartFailTheSameDocumentIsAppliedAgainLater) {
  writeFile("config.json", "good document");
  ASSERT_TRUE(regenerate().has_value());  // the first document is applied
  std::string applied = readFile("config.json");
  addKey("k2");
  writeFile("reload.exit", "1");
  writeFile("restart.exit", "3");
  takeCalls();

  Result<void> result = regenerate();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "failed to restart sing-box: exit status 3");
  std::string pending = readFile("config.json");
  EXPECT_EQ(readFile("config.json.backup"), applied);
  takeCalls();

  // Same document: validated and reloaded again, without a new backup or rewrite.
  std::filesystem::remove(path("reload.exit"));
  ASSERT_TRUE(regenerate().has_value());
  EXPECT_THAT(takeCalls(), ElementsAre("sing-box check -c begin", "sing-box check -c end",
                                       "systemctl reload sing-box"));
  EXPECT_EQ(readFile("config.json.backup"), applied);
  EXPECT_EQ(readFile("config.json"), pending);

  ASSERT_TRUE(regenerate().has_value());
  EXPECT_TRUE(takeCalls().empty());
}

// After an applied run the change test trusts the file's identity instead of reading it; every
// change made behind the agent's back must still be seen, and only a real one costs a reload.
TEST_F(GeneratorTest, AFileChangedBehindTheAgentIsSeen) {
  addKey("k1");
  ASSERT_TRUE(regenerate().has_value());
  const std::string applied = readFile("config.json");
  const std::string altered = [&] {
    std::string bytes = applied;
    bytes[bytes.find("k1")] = 'x';  // same size
    return bytes;
  }();
  struct Case {
    const char* name;
    std::function<void()> change;
    bool reloaded;
  };
  const Case cases[] = {
      {"untouched", [] {}, false},
      {"same bytes written in place", [&] { writeFile("config.json", applied); }, false},
      {"same bytes renamed over it",
       [&] {
         writeFile("other.json", applied);
         std::filesystem::rename(path("other.json"), path("config.json"));
       },
       false},
      {"other bytes of the same size in place", [&] { writeFile("config.json", altered); }, true},
      {"other bytes renamed over it",
       [&] {
         writeFile("other.json", altered);
         std::filesystem::rename(path("other.json"), path("config.json"));
       },
       true},
      {"removed", [&] { std::filesystem::remove(path("config.json")); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(regenerate().has_value());  // a run that finds the file as it left it
    takeCalls();
    c.change();
    ASSERT_TRUE(regenerate().has_value());
    EXPECT_EQ(!takeCalls().empty(), c.reloaded);
    EXPECT_EQ(readFile("config.json"), applied);
  }
}

// The document's files in its directory (itself, its backup, temporaries), each with its inode
// and modification time.
std::vector<std::string> directoryState(const std::filesystem::path& dir) {
  std::vector<std::string> state;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("config.json") && !name.starts_with(".config.json")) continue;
    struct stat info {};
    ::stat(entry.path().c_str(), &info);
    state.push_back(entry.path().filename().string() + " " + std::to_string(info.st_ino) + " " +
                    std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec));
  }
  std::ranges::sort(state);
  return state;
}

TEST_F(GeneratorTest, ADocumentOfManyPiecesIsComparedAndWrittenInPieces) {
  for (int i = 0; i < 300; ++i) addKey("key-" + std::to_string(1000 + i), "router-" + std::to_string(i));
  // The whole document in one piece: the bytes every smaller piece size must give.
  agent().regeneration.pieceBytes = std::size_t{1} << 30;
  ASSERT_TRUE(regenerate().has_value());
  const std::string whole = readFile("config.json");
  agent().regeneration.pieceBytes = 1024;
  ASSERT_GT(whole.size(), 20 * agent().regeneration.pieceBytes);
  agent().regeneration.knownFile.reset();  // the file as if found, not as written
  takeCalls();

  // Unchanged: compared piece by piece, and nothing at all is written.
  const auto before = directoryState(path(""));
  auto lines = regenerateLogged();
  EXPECT_EQ(lines.back(), "Config unchanged, skipping reload");
  EXPECT_EQ(directoryState(path("")), before);
  EXPECT_TRUE(takeCalls().empty());

  // Files that differ from the document at its start, in a later piece, at its end, or only by
  // being longer or shorter: each is backed up as it was and replaced by the same bytes.
  struct Case {
    const char* name;
    std::string file;
  };
  std::string middle = whole;
  middle[whole.size() / 2] = '#';
  std::string first = whole;
  first[0] = '[';
  std::string last = whole;
  last.back() = ']';
  const Case cases[] = {
      {"first byte", first},
      {"a byte in a later piece", middle},
      {"last byte", last},
      {"one byte more", whole + "\n"},
      {"one byte less", whole.substr(0, whole.size() - 1)},
      {"a piece's worth less", whole.substr(0, whole.size() - 1500)},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile("config.json", c.file);
    ASSERT_TRUE(regenerate().has_value());
    EXPECT_EQ(readFile("config.json"), whole);
    EXPECT_EQ(readFile("config.json.backup"), c.file);
    EXPECT_THAT(takeCalls(), Contains("systemctl reload sing-box"));
  }
  EXPECT_THAT(directoryState(path("")), Not(Contains(testing::HasSubstr(".tmp-"))));
}

TEST_F(GeneratorTest, MaxBlockingLogsItsListsAndAddsRules) {
  writeFile("black.lst", "# operator's list\nbad.example\n");
  writeFile("max/domains.txt", "max.example\nmax2.example");
  writeFile("max/ip.txt", "203.0.113.0/24");
  Config config = *agent().config.load();
  config.SingBox.MaxBlocked = true;
  config.Pelmar.URL = "";  // no panel: the cached copies are used
  agent().config.publish(config);

  Result<void> result;
  auto lines = regenerateLogged(&result);
  ASSERT_TRUE(result.has_value());
  EXPECT_THAT(
      lines, IsSupersetOf(
                 {"DEBUG: Loaded 1 domains from blacklist",
                  "MAX blocking is ENABLED, loading block lists...",
                  "DEBUG: MAX domains loaded from LOCAL fallback: 2", "MAX block: 2 domains added",
                  "DEBUG: MAX IPs loaded from LOCAL fallback: 1", "MAX block: 1 IP ranges added"}));
  std::string document = readFile("config.json");
  EXPECT_NE(document.find("\"bad.example\""), std::string::npos);
  EXPECT_NE(document.find("\"203.0.113.0/24\""), std::string::npos);
}

TEST_F(GeneratorTest, ConcurrentRunsNeverInterleave) {
  writeFile("check.sleep", "0.3");
  addKey("k1");
  std::jthread first([this] { EXPECT_TRUE(regenerate().has_value()); });
  // The second run starts while the first is inside its check, with a document of its own.
  for (int i = 0; i < 200 && readFile("calls.log").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  addKey("k2");
  std::jthread second([this] { EXPECT_TRUE(regenerate().has_value()); });
  first.join();
  second.join();

  EXPECT_THAT(takeCalls(), ElementsAre("sing-box check -c begin", "sing-box check -c end",
                                       "systemctl reload sing-box", "sing-box check -c begin",
                                       "sing-box check -c end", "systemctl reload sing-box"));
  EXPECT_NE(readFile("config.json").find("\"k2\""), std::string::npos);
}

// A panel whose MAX lists answer only once opened: each request parks until then.
class ParkingPanel {
 public:
  ParkingPanel() {
    for (const char* path : {"/max/domains.txt", "/max/ip.txt"}) {
      server_.add("GET", path, [this](const Request& request) {
        std::unique_lock lock(mutex_);
        arrived_.push_back(request.path);
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
        return Response{200, "text/plain", "max.example\n", {}, {}};
      });
    }
    server_.start();
  }
  ~ParkingPanel() { open(); }
  std::string url() const { return server_.url(); }
  // The paths of the first `count` requests, in the order they arrived (parked until opened;
  // the client gives up on each after 10 s, so a run stuck behind another shows within that).
  std::vector<std::string> firstArrivals(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::minutes(1), [&] { return arrived_.size() >= count; });
    return {arrived_.begin(), arrived_.begin() + std::min(count, arrived_.size())};
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> arrived_;
  bool open_ = false;
  testing_support::LoopbackServer server_;
};

TEST_F(GeneratorTest, ASlowPanelHoldsNoKeyChangeBehindTheRegenerationLock) {
  ParkingPanel panel;
  Config config = *agent().config.load();
  config.SingBox.MaxBlocked = true;
  config.Pelmar.URL = panel.url();
  agent().config.publish(config);

  std::jthread first([this] { EXPECT_TRUE(regenerate().has_value()); });
  ASSERT_EQ(panel.firstArrivals(1), std::vector<std::string>{"/max/domains.txt"});
  // The first run waits for the panel. A key created meanwhile is stored and its own run fetches
  // the lists at once: its request comes while the first run still waits for its first list, not
  // after the first run gave up on it and asked for the second.
  User user;
  user.UUID = "k-meanwhile";
  std::jthread second([&] { EXPECT_TRUE(createUser(agent(), user).has_value()); });
  EXPECT_THAT(panel.firstArrivals(2), ElementsAre("/max/domains.txt", "/max/domains.txt"));
  EXPECT_EQ(firstColumn(*agent().store, "SELECT uuid FROM users"),
            std::vector<std::string>{"k-meanwhile"});
  panel.open();
  first.join();
  second.join();
  EXPECT_NE(readFile("config.json").find("\"k-meanwhile\""), std::string::npos);
  EXPECT_NE(readFile("config.json").find("\"max.example\""), std::string::npos);
}

}  // namespace
}  // namespace tarvo
