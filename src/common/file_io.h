#pragma once
// Whole-file reads and crash-safe whole-file replacement, with errno texts in the
// "open /path: no such file or directory" form.
#include <sys/types.h>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarvo {

Result<std::string> readWholeFile(const std::filesystem::path& path);

// Writes `data` to a temporary file beside `path`, syncs it and renames it over `path`, so a
// crash leaves either the old or the new contents. A new file gets `mode`; an existing one keeps
// its permission bits and, where the process may set it, its owner. A symbolic link is followed and its target replaced.
Result<void> replaceFileAtomically(const std::filesystem::path& path, std::string_view data,
                                   mode_t mode);

// What tells one version of a file from another without reading it: a file replaced by rename
// gets a new inode, and one written in place a new size or modification time; the change time
// cannot be set back by hand.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  bool operator==(const FileIdentity& other) const;
};

// The identity of the regular file at `path` (symbolic links followed); nullopt when there is
// none or it cannot be read.
std::optional<FileIdentity> fileIdentity(const std::filesystem::path& path);

// Makes `to` a second name of the file at `from` (symbolic links followed), replacing whatever
// `to` was in one rename: a copy that costs no bytes, for a file that is only ever replaced, never
// written in place.
Result<void> linkFileAtomically(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tarvo
