#pragma once
// Whole-file reads and crash-safe whole-file replacement, with errno texts in the
// "open /path: no such file or directory" form.
#include <sys/types.h>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace tarvo {

Result<std::string> readWholeFile(const std::filesystem::path& path);

// Writes `data` to a temporary file beside `path`, syncs it and renames it over `path`, so a
// crash leaves either the old or the new contents. A new file gets `mode`; an existing one keeps
// its permission bits and, where the process may set it, its owner. A symbolic link is followed and its target replaced.
Result<void> replaceFileAtomically(const std::filesystem::path& path, std::string_view data,
                                   mode_t mode);

// A replacement written in pieces: the same temporary, modes, owner, sync and rename as
// replaceFileAtomically, for contents too large to hold whole. Until commit() nothing but the
// temporary exists; one that is given up (or fails) is removed.
class AtomicFileWriter {
 public:
  static Result<AtomicFileWriter> create(const std::filesystem::path& path, mode_t mode);
  AtomicFileWriter(AtomicFileWriter&& other) noexcept;
  AtomicFileWriter& operator=(AtomicFileWriter&&) = delete;
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  ~AtomicFileWriter();

  Result<void> write(std::string_view piece);
  // Copies `size` bytes from the start of the open file `fd` (its own offset untouched).
  Result<void> copyFrom(int fd, const std::filesystem::path& source, off_t size);
  // Syncs the temporary and renames it over the file.
  Result<void> commit();

 private:
  AtomicFileWriter(std::filesystem::path target, std::filesystem::path temporary, int fd,
                   mode_t mode, std::optional<std::pair<uid_t, gid_t>> owner);
  std::filesystem::path target_;
  std::filesystem::path temporary_;
  int fd_ = -1;
  mode_t mode_ = 0;
  std::optional<std::pair<uid_t, gid_t>> owner_;
};

// Replaces `to` with a copy of the file at `from`, read in pieces (never held whole).
Result<void> copyFileAtomically(const std::filesystem::path& from, const std::filesystem::path& to,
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
