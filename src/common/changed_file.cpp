#include "common/changed_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/text.h"

namespace tarvo {

ChangedFileWriter::ChangedFileWriter(std::filesystem::path path, mode_t mode,
                                     std::function<void()> beforeWriting)
    : path_(std::move(path)), mode_(mode), beforeWriting_(std::move(beforeWriting)) {
  current_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (current_ < 0) {
    // "open /path: no such file or directory", as a whole-file read reports it. Appended piece
    // by piece: GCC 12 reports a false -Wrestrict overlap for "..." + text + "..." in Release.
    std::string message = "open ";
    message += path_.string();
    message += ": ";
    message += lowerFirst(std::generic_category().message(errno));
    openError_ = Error{std::move(message)};
    differs_ = true;
  } else if (::fstat(current_, &info) != 0 || !S_ISREG(info.st_mode)) {
    differs_ = true;  // not a file to compare with: the replacement copies nothing from it
  } else {
    currentSize_ = info.st_size;
  }
}

ChangedFileWriter::~ChangedFileWriter() {
  if (current_ >= 0) ::close(current_);
}

void ChangedFileWriter::append(std::string_view piece) {
  if (piece.empty()) return;
  if (!differs_) {
    // Compared against the same stretch of the file; a short read or a difference ends it.
    std::size_t same = 0;
    if (offset_ < currentSize_) {
      const auto want = static_cast<std::size_t>(
          std::min<off_t>(currentSize_ - offset_, static_cast<off_t>(piece.size())));
      compared_.resize(want);
      std::size_t got = 0;
      while (got < want) {
        const ssize_t n = ::pread(current_, compared_.data() + got, want - got,
                                  offset_ + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      while (same < got && compared_[same] == piece[same]) ++same;
    }
    if (same == piece.size()) {
      offset_ += static_cast<off_t>(same);
      return;
    }
    // The matching bytes come from the file, the rest from the piece.
    differs_ = true;
    startWriting();
    if (writer_ && same > 0) {
      // Bytes already compared equal are taken from the piece: the same bytes, no read.
      write(piece.substr(0, same));
    }
    offset_ += static_cast<off_t>(same);
    piece.remove_prefix(same);
  } else if (!writer_ && !writeError_) {
    startWriting();
  }
  write(piece);
  offset_ += static_cast<off_t>(piece.size());
}

bool ChangedFileWriter::finish() {
  compared_ = std::string();
  if (!differs_ && offset_ == currentSize_) return true;
  if (!differs_) {
    differs_ = true;  // the file goes on beyond the new contents
    startWriting();
  } else if (!writer_ && !writeError_) {
    startWriting();  // empty contents for a file that differs
  }
  return false;
}

void ChangedFileWriter::startWriting() {
  if (beforeWriting_) beforeWriting_();
  auto writer = AtomicFileWriter::create(path_, mode_);
  if (!writer) {
    writeError_ = writer.error();
    return;
  }
  writer_.emplace(std::move(*writer));
  // What the comparison matched so far is the file's first bytes.
  if (offset_ > 0) {
    if (auto copied = writer_->copyFrom(current_, path_, offset_); !copied) {
      writeError_ = copied.error();
      writer_.reset();
    }
  }
}

void ChangedFileWriter::write(std::string_view piece) {
  if (!writer_ || piece.empty()) return;
  if (auto written = writer_->write(piece); !written) {
    writeError_ = written.error();
    writer_.reset();
  }
}

Result<void> ChangedFileWriter::commit() {
  if (writeError_) return std::unexpected(*writeError_);
  if (!writer_) return fail("nothing to write: the contents are the file's");
  auto done = writer_->commit();
  writer_.reset();
  return done;
}

std::optional<FileIdentity> ChangedFileWriter::currentIdentity() const {
  struct stat info {};
  if (current_ < 0 || ::fstat(current_, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

Result<void> ChangedFileWriter::copyCurrentTo(const std::filesystem::path& to, mode_t mode) const {
  auto writer = AtomicFileWriter::create(to, mode);
  if (!writer) return std::unexpected(writer.error());
  struct stat info {};
  if (current_ >= 0 && ::fstat(current_, &info) == 0) {
    if (auto copied = writer->copyFrom(current_, path_, info.st_size); !copied) return copied;
  }
  return writer->commit();
}

}  // namespace tarvo
