/*
 * These tests pin how list text is turned into entries and how the block lists are loaded from
 * disk and from a panel. A parameterised suite feeds raw text to parseListText, while the fixture
 * gives each test its own temporary directory and a loopback HTTP server. The loading tests run a
 * loader with stderr captured, then compare both the returned entries and the log texts with the
 * time stamps removed. The fetch tests prepare the cache files and the server first, because
 * loadMaxBlockLists asks the panel and turns to the cached file when that gives no usable entries.
 * Each list is decided separately, so one can come from the panel while the other comes from the
 * cache.
 */
#include "singbox/blocklists.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/file_io.h"
#include "loopback_server.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using testing_support::closedPort;
using testing_support::LoopbackServer;
using Entries = std::vector<std::string>;

// True for a "YYYY/MM/DD HH:MM:SS " prefix.
bool hasStamp(std::string_view line) {
  // A 'd' in the shape stands for one digit, and other characters must match exactly. The shape is
  // 20 characters long, the number logTexts cuts off, so the two must change together.
  constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  // A shorter line is rejected first, so the loop can index the line by the shape's positions.
  if (line.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
  }
  return true;
}

// The texts of the captured log lines, each checked for its time stamp.
std::vector<std::string> logTexts(const std::string& captured) {
  // Getline drops the line ends, so the expected texts in the tests carry none. Empty output gives
  // an empty vector, not one empty text.
  std::vector<std::string> texts;
  std::istringstream lines(captured);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(hasStamp(line)) << line;
    // An unstamped line has already failed the check above. It is still kept whole, so the number
    // and order of the texts stay right, and a line shorter than 20 characters never reaches
    // substr, which would throw.
    texts.push_back(hasStamp(line) ? line.substr(20) : line);
  }
  return texts;
}

// A file that cannot be read gives a marker text, so the comparison in the test fails with a
// readable message instead of dereferencing an empty result.
std::string readBytes(const fs::path& path) {
  auto content = readWholeFile(path);
  return content ? *content : "<unreadable>";
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the code under test opens it. Binary mode keeps line ends such as CRLF exactly as given.
void writeBytes(const fs::path& path, std::string_view data) {
  std::ofstream(path, std::ios::binary) << data;
}

// --- list text ---------------------------------------------------------------------------

struct ParseCase {
  // This becomes the last part of the test name, so it must be unique within the table and made of
  // letters and digits.
  const char* name;
  std::string text;
  Entries expected;
};

class ParseListTextTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseListTextTest, GivesTheEntries) {
  EXPECT_EQ(parseListText(GetParam().text), GetParam().expected);
}

// These sit on either side of the line limit: 65535 bytes are kept and 65536 end the parsing. A
// CRLF does not count towards the length, as the longest line is also kept with one.
const std::string kLongest(65535, 'a');
const std::string kTooLong(65536, 'b');

// An over-long line ends the list instead of being skipped: in "x", the long line, "y" the result
// is just "x", and entries before it survive. The length is judged before comments and blanks are
// dropped, so a long comment or 70000 spaces stop parsing too. A '#' starts a comment only as the
// first non-blank character of a line.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseListTextTest,
    testing::Values(
        ParseCase{"Empty", "", {}},
        ParseCase{"OnlyCommentsAndBlanks", "# head\n\n   \n\t# indented\n#\n", {}},
        ParseCase{"OrderAndDuplicatesKept", "b.com\na.com\nb.com\n", {"b.com", "a.com", "b.com"}},
        ParseCase{"CrLfSameAsLf", "a.com\r\n# c\r\n\r\nb.com\r\n", {"a.com", "b.com"}},
        ParseCase{"HashAfterEntryIsPartOfIt", "a.com # note\n", {"a.com # note"}},
        ParseCase{"HashInsideEntry", "a#b\n", {"a#b"}},
        ParseCase{"Trimmed", " \t a.com \v\f\r\n", {"a.com"}},
        ParseCase{"InnerBlanksKept", "  a b  \n", {"a b"}},
        ParseCase{"LastLineWithoutLineEnd", "a.com\nb.com", {"a.com", "b.com"}},
        ParseCase{"LoneCarriageReturnIsNoLineEnd", "a.com\rb.com\n", {"a.com\rb.com"}},
        ParseCase{"LongestLineKept", "x\n" + kLongest + "\ny\n", {"x", kLongest, "y"}},
        ParseCase{"LongestLineKeptWithCrLf", kLongest + "\r\ny\r\n", {kLongest, "y"}},
        ParseCase{"LongestLastLineKept", "x\n" + kLongest, {"x", kLongest}},
        ParseCase{"TooLongLineStops", "x\n" + kTooLong + "\ny\n", {"x"}},
        ParseCase{"TooLongLastLineStops", "x\n" + kTooLong, {"x"}},
        ParseCase{"TooLongCommentStopsToo", "x\n#" + kTooLong + "\ny\n", {"x"}},
        ParseCase{"TooLongBlankLineStopsToo", "x\n" + std::string(70000, ' ') + "\ny\n", {"x"}}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// --- files and panel ---------------------------------------------------------------------

class BlockListsTest : public testing::Test {
 protected:
  BlockListsTest() {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string.
    std::string pattern = (fs::path(testing::TempDir()) / "blocklists-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    paths_.blacklistFile = (dir_ / "black.lst").string();
    // The cache directories are named but not created here, which lets tests check when the loader
    // creates them. Tests that need cached files call seedCache.
    paths_.maxDomainsFile = (dir_ / "cache" / "max" / "domains.txt").string();
    paths_.maxIpFile = (dir_ / "cache" / "max" / "ip.txt").string();
  }
  ~BlockListsTest() override { fs::remove_all(dir_); }

  // A panel serving the two lists with the given status and bodies.
  void startPanel(int status, std::string domains, std::string ips) {
    // The handlers capture by value because they run after this function has returned and its
    // parameters are gone.
    panel_.add("GET", "/max/domains.txt",
               [=](const Request&) { return Response::text(status, domains); });
    panel_.add("GET", "/max/ip.txt", [=](const Request&) { return Response::text(status, ips); });
    panel_.start();
  }

  // Both files are written even when a test cares about one, and an empty text gives an empty file
  // rather than a missing one.
  void seedCache(std::string_view domains, std::string_view ips) {
    fs::create_directories(fs::path(paths_.maxDomainsFile).parent_path());
    writeBytes(paths_.maxDomainsFile, domains);
    writeBytes(paths_.maxIpFile, ips);
  }

  // Runs loadMaxBlockLists and returns its lists together with the log texts it wrote.
  std::pair<MaxLists, std::vector<std::string>> loadMax(const std::string& url) {
    // Only one stderr capture can be active at a time, so it is opened just before the call and
    // closed when the texts are collected. A test may therefore call this repeatedly, one call
    // after another.
    testing::internal::CaptureStderr();
    MaxLists lists = loadMaxBlockLists(paths_, url);
    return {std::move(lists), logTexts(testing::internal::GetCapturedStderr())};
  }

  fs::path dir_;
  Paths paths_;
  LoopbackServer panel_;
};

// An absent file is logged differently from a file with no entries, which reports 0 domains in the
// next test.
TEST_F(BlockListsTest, AMissingBlacklistIsSkipped) {
  testing::internal::CaptureStderr();
  Entries entries = loadBlacklist(paths_);
  auto logs = logTexts(testing::internal::GetCapturedStderr());
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(logs, Entries{"DEBUG: No blacklist file found, skipping"});
}

TEST_F(BlockListsTest, TheBlacklistIsReadAndCounted) {
  // Four lines hold two entries: the comment and the blank line are not counted, and the blanks
  // around worse.org are trimmed.
  writeBytes(paths_.blacklistFile, "# operator list\r\nbad.com\r\n\r\n  worse.org  \r\n");
  testing::internal::CaptureStderr();
  Entries entries = loadBlacklist(paths_);
  auto logs = logTexts(testing::internal::GetCapturedStderr());
  EXPECT_EQ(entries, (Entries{"bad.com", "worse.org"}));
  EXPECT_EQ(logs, Entries{"DEBUG: Loaded 2 domains from blacklist"});

  // The second load has to show the new contents, so a result remembered from the first call would
  // fail here.
  writeBytes(paths_.blacklistFile, "# nothing yet\n\n");
  testing::internal::CaptureStderr();
  entries = loadBlacklist(paths_);
  logs = logTexts(testing::internal::GetCapturedStderr());
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(logs, Entries{"DEBUG: Loaded 0 domains from blacklist"});
}

// Unlike loadBlacklist, loadLocalList writes no log line for a missing file, so the raw capture is
// compared with an empty text.
TEST_F(BlockListsTest, ALocalListThatCannotBeOpenedIsEmptyAndSilent) {
  testing::internal::CaptureStderr();
  Entries entries = loadLocalList((dir_ / "absent.txt").string());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(entries.empty());
}

TEST_F(BlockListsTest, AGoodFetchIsUsedAndCachedForTheNextFailure) {
  // The domain body mixes LF, CRLF, a comment and a blank line, so the cache checks below can tell
  // a copy of the body from the parsed entries. The cached text is the entries joined by LF,
  // without a final line end.
  startPanel(200, "# MAX domains\nmax.ru\r\n\r\nvk.com\n", "10.0.0.0/8\n192.168.1.1/32");
  auto [lists, logs] = loadMax(panel_.url());
  EXPECT_EQ(lists.domains, (Entries{"max.ru", "vk.com"}));
  EXPECT_EQ(lists.ips, (Entries{"10.0.0.0/8", "192.168.1.1/32"}));
  EXPECT_EQ(logs, (Entries{"DEBUG: MAX domains loaded from remote: 2",
                           "DEBUG: MAX IPs loaded from remote: 2"}));
  EXPECT_EQ(panel_.received(), (Entries{"GET /max/domains.txt", "GET /max/ip.txt"}));

  // The cache directory did not exist; it and the files were created.
  EXPECT_EQ(readBytes(paths_.maxDomainsFile), "max.ru\nvk.com");
  EXPECT_EQ(readBytes(paths_.maxIpFile), "10.0.0.0/8\n192.168.1.1/32");
  struct stat info {};
  ASSERT_EQ(stat(paths_.maxDomainsFile.c_str(), &info), 0);
  // The mask removes the file type bits from st_mode and leaves the permission and special bits.
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_TRUE(fs::is_directory(fs::path(paths_.maxDomainsFile).parent_path()));

  // With the panel gone, the cached copies give the same entries.
  const std::string gone = "http://127.0.0.1:" + std::to_string(closedPort());
  auto [fallback, fallbackLogs] = loadMax(gone);
  EXPECT_EQ(fallback.domains, lists.domains);
  EXPECT_EQ(fallback.ips, lists.ips);
  // Each list writes two lines, the failed fetch and then the fallback with its count, and domains
  // come before IPs. Just the start of the failure text is compared, as its end carries the
  // connection error.
  ASSERT_EQ(fallbackLogs.size(), 4u);
  EXPECT_TRUE(fallbackLogs[0].starts_with("DEBUG: Failed to fetch " + gone +
                                          "/max/domains.txt: Get \"" + gone +
                                          "/max/domains.txt\": "))
      << fallbackLogs[0];
  EXPECT_EQ(fallbackLogs[1], "DEBUG: MAX domains loaded from LOCAL fallback: 2");
  EXPECT_TRUE(fallbackLogs[2].starts_with("DEBUG: Failed to fetch " + gone + "/max/ip.txt: "))
      << fallbackLogs[2];
  EXPECT_EQ(fallbackLogs[3], "DEBUG: MAX IPs loaded from LOCAL fallback: 2");
}

TEST_F(BlockListsTest, AStatusOtherThan200FallsBackToTheCache) {
  seedCache("old.com\n# kept as is\n", "1.2.3.0/24");
  // The body "not here" would parse as one entry, so it is the status that has to reject it.
  startPanel(404, "not here", "not here");
  auto [lists, logs] = loadMax(panel_.url());
  EXPECT_EQ(lists.domains, Entries{"old.com"});
  EXPECT_EQ(lists.ips, Entries{"1.2.3.0/24"});
  EXPECT_EQ(logs,
            (Entries{"DEBUG: Failed to fetch " + panel_.url("/max/domains.txt") + ": status 404",
                     "DEBUG: MAX domains loaded from LOCAL fallback: 1",
                     "DEBUG: Failed to fetch " + panel_.url("/max/ip.txt") + ": status 404",
                     "DEBUG: MAX IPs loaded from LOCAL fallback: 1"}));
  // The comment line is still in the file, which shows that a fallback does not write the parsed
  // entries back to the cache.
  EXPECT_EQ(readBytes(paths_.maxDomainsFile), "old.com\n# kept as is\n");
}

TEST_F(BlockListsTest, AnAnswerWithoutEntriesCountsAsFailedButIsNotLogged) {
  // CRLF in the cached domains would become LF if the file were rewritten, so the byte comparison
  // below also proves that an empty answer leaves the cache alone.
  seedCache("old.com\r\nolder.com", "");
  startPanel(200, "", "# nothing today\n\n");
  auto [lists, logs] = loadMax(panel_.url());
  EXPECT_EQ(lists.domains, (Entries{"old.com", "older.com"}));
  EXPECT_TRUE(lists.ips.empty());
  EXPECT_EQ(logs, (Entries{"DEBUG: MAX domains loaded from LOCAL fallback: 2",
                           "DEBUG: MAX IPs loaded from LOCAL fallback: 0"}));
  EXPECT_EQ(readBytes(paths_.maxDomainsFile), "old.com\r\nolder.com");
  EXPECT_EQ(readBytes(paths_.maxIpFile), "");
}

TEST_F(BlockListsTest, AnAnswerPastTheBodyLimitIsAFailedReadAndTheCacheIsUsed) {
  seedCache("old.com\n", "1.2.3.0/24\n");
  std::string huge;
  // Each line adds 20 bytes and the loop stops at the first size above the limit, so the text ends
  // at most 20 bytes past it and fits in the 64 spare bytes.
  huge.reserve(kMaxListBodyBytes + 64);
  while (huge.size() <= kMaxListBodyBytes) huge += "endless.example.com\n";
  startPanel(200, huge, "10.0.0.0/8\n");
  auto [lists, logs] = loadMax(panel_.url());
  EXPECT_EQ(lists.domains, Entries{"old.com"});
  EXPECT_EQ(lists.ips, Entries{"10.0.0.0/8"});
  // The over-long domain answer has no failure line of its own. The IP list, fetched separately,
  // still comes from the panel.
  EXPECT_EQ(logs, (Entries{"DEBUG: MAX domains loaded from LOCAL fallback: 1",
                           "DEBUG: MAX IPs loaded from remote: 1"}));
  EXPECT_EQ(readBytes(paths_.maxDomainsFile), "old.com\n");
}

TEST_F(BlockListsTest, NoPanelAndNoCacheGiveEmptyLists) {
  auto [lists, logs] = loadMax("http://127.0.0.1:" + std::to_string(closedPort()));
  EXPECT_TRUE(lists.domains.empty());
  EXPECT_TRUE(lists.ips.empty());
  ASSERT_EQ(logs.size(), 4u);
  EXPECT_EQ(logs[1], "DEBUG: MAX domains loaded from LOCAL fallback: 0");
  EXPECT_EQ(logs[3], "DEBUG: MAX IPs loaded from LOCAL fallback: 0");
  // A failed load must not leave an empty cache directory behind.
  EXPECT_FALSE(fs::exists(fs::path(paths_.maxDomainsFile).parent_path()));
}

TEST_F(BlockListsTest, TheUrlIsJoinedAsText) {
  // The base URL ends in a slash and the path begins with one, so the request holds both. Handlers
  // exist for the doubled form alone, and received() confirms that the slashes were not merged.
  panel_.add("GET", "//max/domains.txt",
             [](const Request&) { return Response::text(200, "a.com"); });
  panel_.add("GET", "//max/ip.txt",
             [](const Request&) { return Response::text(200, "1.1.1.1/32"); });
  panel_.start();
  auto [lists, logs] = loadMax(panel_.url("/"));
  EXPECT_EQ(panel_.received(), (Entries{"GET //max/domains.txt", "GET //max/ip.txt"}));
  EXPECT_EQ(lists.domains, Entries{"a.com"});
  EXPECT_EQ(lists.ips, Entries{"1.1.1.1/32"});
}

TEST_F(BlockListsTest, AnEmptyUrlUsesTheCache) {
  seedCache("cached.com", "5.6.7.8/32\n");
  // With an empty base the joined address is just "/max/domains.txt", which has no host. It takes
  // the same route as an unreachable panel, with a failure line and a fallback line for each list.
  auto [lists, logs] = loadMax("");
  EXPECT_EQ(lists.domains, Entries{"cached.com"});
  EXPECT_EQ(lists.ips, Entries{"5.6.7.8/32"});
  ASSERT_EQ(logs.size(), 4u);
  EXPECT_TRUE(
      logs[0].starts_with("DEBUG: Failed to fetch /max/domains.txt: Get \"/max/domains.txt\": "))
      << logs[0];
  EXPECT_EQ(logs[1], "DEBUG: MAX domains loaded from LOCAL fallback: 1");
  EXPECT_EQ(logs[3], "DEBUG: MAX IPs loaded from LOCAL fallback: 1");
}

}  // namespace
}  // namespace tarvo
