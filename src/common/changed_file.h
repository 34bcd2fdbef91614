#pragma once
// A file's new contents taken in pieces and compared with its current contents as they come:
// nothing is written while they match. From the first byte that differs they go to a temporary
// beside the file (the matching bytes before it copied from the file), which commit() renames
// over it. Contents equal to the file's write nothing, and neither version is ever held whole.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/file_io.h"

namespace tarvo {

class ChangedFileWriter {
 public:
  // Opens the current file for the comparison (a file that cannot be opened differs from any
  // contents). `beforeWriting` runs once, just before the temporary is made.
  ChangedFileWriter(std::filesystem::path path, mode_t mode, std::function<void()> beforeWriting);
  ChangedFileWriter(const ChangedFileWriter&) = delete;
  ChangedFileWriter& operator=(const ChangedFileWriter&) = delete;
  ~ChangedFileWriter();

  void append(std::string_view piece);
  // After the last piece: whether the contents are exactly the file's bytes.
  bool finish();
  // Replaces the file with the new contents (only after finish() said they differ); the first
  // failure to make or write the temporary, if any, is the result.
  Result<void> commit();

  // The current file as it was compared: its descriptor (-1 when it could not be opened), the
  // error opening it, its identity when opened.
  int currentFd() const { return current_; }
  const std::optional<Error>& openError() const { return openError_; }
  std::optional<FileIdentity> currentIdentity() const;
  // Copies the current file as compared to `to`, atomically.
  Result<void> copyCurrentTo(const std::filesystem::path& to, mode_t mode) const;

 private:
  void startWriting();
  void write(std::string_view piece);

  std::filesystem::path path_;
  mode_t mode_;
  std::function<void()> beforeWriting_;
  int current_ = -1;
  std::optional<Error> openError_;
  off_t currentSize_ = 0;
  off_t offset_ = 0;      // bytes taken so far
  bool differs_ = false;  // from the first differing byte on
  std::string compared_;  // the file's bytes read for one comparison
  std::optional<AtomicFileWriter> writer_;
  std::optional<Error> writeError_;
};

}  // namespace tarvo
