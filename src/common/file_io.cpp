/*
 * Reads whole files and replaces files through a temporary in the target's directory that is
 * renamed into place. AtomicFileWriter carries the replacement: create() resolves the target and
 * opens the temporary, write() and copyFrom() fill it, and commit() sets owner and mode, syncs and
 * renames. The two whole-file helpers at the end are thin wrappers over that sequence. Until the
 * rename succeeds the writer owns the temporary, and its destructor removes it. Failures come back
 * as Error values built from errno.
 */
#include "common/file_io.h"
#include "common/stale_temporaries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "common/text.h"

namespace tarvo {
namespace {

// "no such file or directory": the errno text with a lower-case first letter, as it reads
// in the middle of a log line.
std::string errnoText(int error) { return lowerFirst(std::generic_category().message(error)); }

// Takes errno as an argument so that the caller captures it before another call can change it. The
// kind is fail's default, Internal, whatever the errno.
std::unexpected<Error> osError(std::string_view op, const std::filesystem::path& path, int error) {
  return fail(std::string(op) + " " + path.string() + ": " + errnoText(error));
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now so that a failing close (delayed write errors) can be reported.
  int close() {
    // The descriptor is forgotten even when close fails: Linux has released the number by then,
    // and closing it again could hit a file opened since.
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// write may take less than it was given: if 4 of 10 bytes go out, the loop comes round with the
// remaining 6.
Result<void> writeAll(int fd, std::string_view data, const std::filesystem::path& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// ".NAME.tmp-XXXXXX" beside the file, for mkstemp. Appended piece by piece: GCC 12 reports a
// false -Wrestrict overlap for "." + name + "..." in Release builds.
std::string temporaryPattern(const std::filesystem::path& dir, const std::filesystem::path& file) {
  std::string name = ".";
  name += file.filename().string();
  name += ".tmp-XXXXXX";
  return (dir / name).string();
}

}  // namespace

bool FileIdentity::operator==(const FileIdentity& other) const {
  // timespec has no operator== of its own; nanoseconds count too, so two changes within one second
  // can still differ.
  auto same = [](const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  return device == other.device && inode == other.inode && size == other.size &&
         same(modified, other.modified) && same(changed, other.changed);
}

std::optional<FileIdentity> fileIdentity(const std::filesystem::path& path) {
  struct stat info {};
  // stat follows symbolic links; a directory or device yields nullopt just as a missing path does.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

Result<void> linkFileAtomically(const std::filesystem::path& from,
                                const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::path source = from;
  // On Linux, link does not follow a symbolic link but would give the link itself a second name,
  // so the target is looked up first.
  if (std::filesystem::is_symlink(from, ec)) {
    auto resolved = std::filesystem::weakly_canonical(from, ec);
    if (!ec) source = resolved;
  }
  const std::filesystem::path dir =
      to.has_parent_path() ? to.parent_path() : std::filesystem::path(".");
  // A unique temporary name: mkstemp reserves one, and link needs it free again.
  std::string pattern = temporaryPattern(dir, to);
  FileDescriptor reserved(::mkostemp(pattern.data(), O_CLOEXEC));
  if (reserved.get() < 0) return osError("open", to, errno);
  reserved.close();
  ::unlink(pattern.c_str());
  // link refuses a name that exists, so if another process takes the freed name in between, this
  // ends in an error and overwrites nothing.
  if (::link(source.c_str(), pattern.c_str()) != 0) return osError("link", source, errno);
  if (::rename(pattern.c_str(), to.c_str()) != 0) {
    // Saved first because unlink may overwrite errno.
    const int error = errno;
    ::unlink(pattern.c_str());
    return osError("rename", to, error);
  }
  // Syncs the directory so that the new name survives a crash. The result is ignored, since the
  // name is already in place.
  FileDescriptor dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() >= 0) ::fsync(dirFd.get());
  return {};
}

Result<std::string> readWholeFile(const std::filesystem::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return osError("open", path, errno);
  // Read straight into the result, sized from the file: the sing-box document runs to megabytes.
  struct stat info {};
  // Starting size for whatever reports no useful length, such as a pipe or a /proc file; the loop
  // below grows it as needed.
  std::size_t capacity = 64 * 1024;
  if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    capacity = static_cast<std::size_t>(info.st_size) + 1;  // + 1 to see the end in one read
  }
  std::string content(capacity, '\0');
  std::size_t size = 0;
  for (;;) {
    // A full buffer must grow before the next read: a read with no room returns 0 and would pass
    // for the end of the file. A 100-byte file gets 101 bytes, so the read that finds the end
    // still has one byte of room and nothing is doubled.
    if (size == content.size()) content.resize(content.size() * 2);
    const ssize_t n = ::read(fd.get(), content.data() + size, content.size() - size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("read", path, errno);
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  content.resize(size);
  return content;
}

// For "config.json" the prefix is ".config.json.tmp-", 17 characters, so only names of 23
// characters match. A matching name says nothing about whether its writer is still at work, so
// call this while no replacement of the same file is under way. An unreadable directory just ends
// the scan.
std::size_t removeStaleTemporaries(const std::filesystem::path& path) {
  const std::filesystem::path dir =
      path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // Appended piece by piece, as in temporaryPattern (GCC 12's false -Wrestrict in Release).
  std::string prefix = ".";
  prefix += path.filename().string();
  prefix += ".tmp-";
  std::size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // mkstemp's six characters follow the prefix; anything else is not ours.
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

Result<AtomicFileWriter> AtomicFileWriter::create(const std::filesystem::path& path, mode_t mode) {
  std::filesystem::path target = path;
  std::error_code ec;
  // Renaming over a symbolic link would replace the link itself, so the temporary is made beside
  // the file it points to and renamed over that.
  if (std::filesystem::is_symlink(path, ec)) {
    auto resolved = std::filesystem::weakly_canonical(path, ec);
    if (!ec) target = resolved;
  }
  struct stat existing {};
  std::optional<std::pair<uid_t, gid_t>> owner;
  if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    // An existing file's bits win over the argument: asked for 0644 over a file with 0600, the
    // replacement gets 0600. They are applied only in commit(); until then the temporary has the
    // 0600 that mkostemp gives it.
    mode = existing.st_mode & 07777;
    owner.emplace(existing.st_uid, existing.st_gid);
  }
  const std::filesystem::path dir =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  std::string pattern = temporaryPattern(dir, target);
  // mkostemp writes the chosen name into pattern, which is why pattern serves as the temporary's
  // path afterwards.
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return osError("open", target, errno);
  return AtomicFileWriter(std::move(target), std::filesystem::path(pattern), fd, mode, owner);
}

AtomicFileWriter::AtomicFileWriter(std::filesystem::path target, std::filesystem::path temporary,
                                   int fd, mode_t mode,
                                   std::optional<std::pair<uid_t, gid_t>> owner)
    : target_(std::move(target)),
      temporary_(std::move(temporary)),
      fd_(fd),
      mode_(mode),
      owner_(owner) {}

AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : target_(std::move(other.target_)),
      temporary_(std::move(other.temporary_)),
      fd_(std::exchange(other.fd_, -1)),
      mode_(other.mode_),
      owner_(other.owner_) {
  // A moved-from path may still hold text, so it is cleared explicitly; otherwise the source's
  // destructor could delete the temporary that now belongs to the new writer.
  other.temporary_.clear();
}

// Covers a writer given up before commit() and one whose commit() failed. After a successful
// commit both conditions are false and nothing happens.
AtomicFileWriter::~AtomicFileWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

Result<void> AtomicFileWriter::write(std::string_view piece) {
  // The descriptor is gone after commit() or a move, so a late write is reported as an error.
  if (fd_ < 0) return osError("write", temporary_, EBADF);
  return writeAll(fd_, piece, temporary_);
}

Result<void> AtomicFileWriter::copyFrom(int fd, const std::filesystem::path& source, off_t size) {
  // Sizes the buffer to the smaller of the copy and 256 KiB: 600 KiB takes passes of at most 256,
  // 256 and 88 KiB, and a size of 0 skips the loop.
  std::string buffer(std::min<off_t>(size, 256 * 1024), '\0');
  off_t offset = 0;
  while (offset < size) {
    const auto want = static_cast<std::size_t>(std::min<off_t>(size - offset, static_cast<off_t>(buffer.size())));
    const ssize_t n = ::pread(fd, buffer.data(), want, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("read", source, errno);
    }
    if (n == 0) return osError("read", source, ENODATA);  // the file shrank under the copy
    if (auto done = write(std::string_view(buffer.data(), static_cast<std::size_t>(n))); !done) {
      return done;
    }
    offset += n;
  }
  return {};
}

Result<void> AtomicFileWriter::commit() {
  // The local owner closes the descriptor on each early return below, while temporary_ stays set
  // so that the destructor still removes the file.
  FileDescriptor fd(std::exchange(fd_, -1));
  // Best effort: only a privileged agent can give a file away; otherwise the new file is ours,
  // as any file we create would be. Before fchmod, which chown would partly undo.
  if (owner_ && ::fchown(fd.get(), owner_->first, owner_->second) != 0) {
    // Not privileged: the file stays ours.
  }
  // Sets the exact bits, which the process umask does not reduce.
  if (::fchmod(fd.get(), mode_) != 0) return osError("chmod", temporary_, errno);
  // The data must be on disk before the rename; otherwise a crash could leave the target's name on
  // incomplete contents.
  if (::fsync(fd.get()) != 0) return osError("sync", temporary_, errno);
  if (fd.close() != 0) return osError("close", temporary_, errno);
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) return osError("rename", target_, errno);
  // The name is no longer ours, and the destructor must not unlink a file that might since have
  // been created under it.
  temporary_.clear();
  // Make the rename itself durable; the new contents are already in place if this fails.
  const std::filesystem::path dir =
      target_.has_parent_path() ? target_.parent_path() : std::filesystem::path(".");
  FileDescriptor dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() >= 0) ::fsync(dirFd.get());
  return {};
}

Result<void> replaceFileAtomically(const std::filesystem::path& path, std::string_view data,
                                   mode_t mode) {
  auto writer = AtomicFileWriter::create(path, mode);
  if (!writer) return std::unexpected(writer.error());
  // Returning early destroys the writer, which removes the temporary and leaves the old file
  // untouched.
  if (auto written = writer->write(data); !written) return written;
  return writer->commit();
}

Result<void> copyFileAtomically(const std::filesystem::path& from, const std::filesystem::path& to,
                                mode_t mode) {
  FileDescriptor fd(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return osError("open", from, errno);
  struct stat info {};
  // The length is fixed here: bytes appended to the source later are not copied, and a source that
  // shrinks meanwhile makes the copy fail. The source's own mode is not carried over.
  if (::fstat(fd.get(), &info) != 0) return osError("stat", from, errno);
  auto writer = AtomicFileWriter::create(to, mode);
  if (!writer) return std::unexpected(writer.error());
  if (auto copied = writer->copyFrom(fd.get(), from, info.st_size); !copied) return copied;
  return writer->commit();
}

}  // namespace tarvo
