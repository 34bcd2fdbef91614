/*
 * Takes one temporary directory through three states: no database file, a database alone, then a
 * database with a "-wal" file beside it. The stats are read after each step, so the later
 * expectations depend on files the earlier steps wrote.
 */
#include "metrics/storage_stats.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace tarvo {
namespace {

TEST(StorageStatsTest, TheDatabaseItsLogAndTheirFileSystem) {
  std::string pattern = (std::filesystem::temp_directory_path() / "storage_stats.XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::string db = pattern + "/agent.db";

  StorageStats missing = readStorageStats(db);
  EXPECT_EQ(missing.databaseBytes, std::nullopt);
  EXPECT_EQ(missing.walBytes, 0u);
  EXPECT_TRUE(missing.fileSystem.has_value());  // the directory's, whatever became of the file

  std::ofstream(db) << std::string(8192, 'd');
  StorageStats noLog = readStorageStats(db);
  EXPECT_EQ(noLog.databaseBytes, 8192u);
  EXPECT_EQ(noLog.walBytes, 0u);

  std::ofstream(db + "-wal") << std::string(1000, 'w');
  StorageStats both = readStorageStats(db);
  EXPECT_EQ(both.databaseBytes, 8192u);
  EXPECT_EQ(both.walBytes, 1000u);
  ASSERT_TRUE(both.fileSystem.has_value());
  // Capacity is compared exactly, but free space can change between the two calls, so it is only
  // held above zero and within the size.
  const auto space = std::filesystem::space(pattern);
  EXPECT_EQ(both.fileSystem->sizeBytes, space.capacity);
  EXPECT_GT(both.fileSystem->availableBytes, 0u);
  EXPECT_LE(both.fileSystem->availableBytes, both.fileSystem->sizeBytes);
  std::filesystem::remove_all(pattern);
}

}  // namespace
}  // namespace tarvo
