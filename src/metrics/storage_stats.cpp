/*
 * Asks the operating system for the size of a database file, the size of its "-wal" companion and
 * the space of their file system; a question that fails leaves its field at the default.
 */
#include "metrics/storage_stats.h"

#include <sys/statvfs.h>

#include <filesystem>

namespace tarvo {

StorageStats readStorageStats(const std::string& databasePath) {
  StorageStats stats;
  std::error_code ec;
  if (auto size = std::filesystem::file_size(databasePath, ec); !ec) stats.databaseBytes = size;
  if (auto size = std::filesystem::file_size(databasePath + "-wal", ec); !ec) stats.walBytes = size;
  // The directory's file system: where the -wal, -shm and temporary files go too.
  std::filesystem::path directory = std::filesystem::path(databasePath).parent_path();
  // A bare name such as "a.db" has an empty parent path, which statvfs would refuse.
  if (directory.empty()) directory = ".";
  struct statvfs space {};
  if (::statvfs(directory.c_str(), &space) == 0) {
    stats.fileSystem = FileSystemSpace{static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize,
                                       static_cast<std::uint64_t>(space.f_blocks) * space.f_frsize};
  }
  return stats;
}

}  // namespace tarvo
