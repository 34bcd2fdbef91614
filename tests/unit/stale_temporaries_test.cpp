#include "common/stale_temporaries.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace tarvo {
namespace {

namespace fs = std::filesystem;

// A replacement killed between creating its temporary and renaming it leaves the temporary
// behind; the next writer removes exactly those of its own file.
TEST(RemoveStaleTemporariesTest, RemovesOnlyTheFilesOwnTemporaries) {
  std::string pattern = (fs::path(testing::TempDir()) / "file-io-XXXXXX").string();
  const fs::path dir = mkdtemp(pattern.data());
  const std::set<std::string> names = {
      "config.json",              // the file itself
      ".config.json.tmp-a1B2c3",  // left by a killed replacement
      ".config.json.tmp-zzzzzz",  // another one
      ".config.json.tmp-abc",     // not mkstemp's six characters
      ".config.json.tmp-abcdefg",
      ".config.json.backup.tmp-q1w2e3",  // the backup's: another file's
      "config.json.tmp-a1b2c3",          // no leading dot
      ".other.json.tmp-a1b2c3",
  };
  for (const auto& name : names) std::ofstream(dir / name) << "x";

  EXPECT_EQ(removeStaleTemporaries(dir / "config.json"), 2u);

  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir)) left.insert(entry.path().filename());
  std::set<std::string> expected = names;
  expected.erase(".config.json.tmp-a1B2c3");
  expected.erase(".config.json.tmp-zzzzzz");
  EXPECT_EQ(left, expected);
  EXPECT_EQ(removeStaleTemporaries(dir / "missing-dir" / "config.json"), 0u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarvo
