#pragma once
// The database's files and the free space of their file system, read at scrape time.
#include <cstdint>
#include <optional>
#include <string>

namespace tarvo {

struct FileSystemSpace {
  std::uint64_t availableBytes = 0;  // what an unprivileged writer may still use
  std::uint64_t sizeBytes = 0;
};

struct StorageStats {
  std::optional<std::uint64_t> databaseBytes;  // none when the file cannot be looked at
  std::uint64_t walBytes = 0;                  // 0 when there is no "-wal" file
  std::optional<FileSystemSpace> fileSystem;
};

StorageStats readStorageStats(const std::string& databasePath);

}  // namespace tarvo
