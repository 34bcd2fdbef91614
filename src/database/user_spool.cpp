#include "database/user_spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tarvo {
namespace {

// Records are gathered and written, and read back, this much at a time.
constexpr std::size_t kBatchBytes = 256 * 1024;

std::unexpected<Error> systemError(std::string_view what) {
  return fail("key list file: " + std::string(what) + ": " + std::strerror(errno));
}

// One record: a flags byte (1: has an expiry), the creation time and, when it has one, the
// expiry (microseconds since 1970, 8 bytes each), then the four texts, each as a 4-byte length
// and its bytes. Native byte order: the file never outlives the process.
constexpr std::uint8_t kHasExpiry = 1;

template <typename T>
void put(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void putText(std::string& out, std::string_view text) {
  put(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

// Reads records out of what has been read of the file so far.
class RecordReader {
 public:
  explicit RecordReader(std::string_view bytes) : bytes_(bytes) {}
  std::size_t used() const { return at_; }

  // The next whole record into `user`; false when the bytes end before it does (nothing used).
  bool next(User& user) {
    const std::size_t start = at_;
    std::uint8_t flags = 0;
    std::int64_t created = 0;
    std::int64_t expires = 0;
    bool whole = get(flags) && get(created) && (!(flags & kHasExpiry) || get(expires)) &&
                 getText(user.UUID) && getText(user.RouterName) && getText(user.RouterID) &&
                 getText(user.Email);
    if (!whole) {
      at_ = start;
      return false;
    }
    user.CreatedAt = TimePoint(std::chrono::microseconds(created));
    user.ExpiresAt.reset();
    if (flags & kHasExpiry) user.ExpiresAt = TimePoint(std::chrono::microseconds(expires));
    user.IsActive = true;
    return true;
  }

 private:
  template <typename T>
  bool get(T& value) {
    if (bytes_.size() - at_ < sizeof value) return false;
    std::memcpy(&value, bytes_.data() + at_, sizeof value);
    at_ += sizeof value;
    return true;
  }
  bool getText(std::string& text) {
    std::uint32_t size = 0;
    if (!get(size) || bytes_.size() - at_ < size) return false;
    text.assign(bytes_.data() + at_, size);
    at_ += size;
    return true;
  }

  std::string_view bytes_;
  std::size_t at_ = 0;
};

}  // namespace

Result<UserSpool> UserSpool::create(const std::filesystem::path& directory) {
  const std::filesystem::path where = directory.empty() ? "." : directory;
  int fd = ::open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    // A file system without unnamed files: a named one, unlinked at once.
    std::string name = (where / ".tarvo-keys.XXXXXX").string();
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return systemError("cannot create in " + where.string());
    ::unlink(name.c_str());
  }
  return UserSpool(fd);
}

UserSpool::UserSpool(UserSpool&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      pending_(std::move(other.pending_)),
      written_(std::exchange(other.written_, 0)),
      count_(std::exchange(other.count_, 0)) {}

UserSpool& UserSpool::operator=(UserSpool&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    pending_ = std::move(other.pending_);
    written_ = std::exchange(other.written_, 0);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

UserSpool::~UserSpool() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> UserSpool::append(const User& user) {
  const bool expires = user.ExpiresAt.has_value();
  put(pending_, static_cast<std::uint8_t>(expires ? kHasExpiry : 0));
  put(pending_, static_cast<std::int64_t>(user.CreatedAt.time_since_epoch().count()));
  if (expires) put(pending_, static_cast<std::int64_t>(user.ExpiresAt->time_since_epoch().count()));
  putText(pending_, user.UUID);
  putText(pending_, user.RouterName);
  putText(pending_, user.RouterID);
  putText(pending_, user.Email);
  ++count_;
  if (pending_.size() >= kBatchBytes) return flush();
  return {};
}

Result<void> UserSpool::flush() {
  std::string_view bytes = pending_;
  while (!bytes.empty()) {
    const ssize_t done = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(written_));
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return systemError("write");
    bytes.remove_prefix(static_cast<std::size_t>(done));
    written_ += static_cast<std::uint64_t>(done);
  }
  pending_.clear();
  return {};
}

Result<void> UserSpool::clear() {
  pending_.clear();
  written_ = 0;
  count_ = 0;
  // The pages go back at once; the file may have grown large.
  if (::ftruncate(fd_, 0) != 0) return systemError("truncate");
  return {};
}

Result<void> UserSpool::forEach(const std::function<Result<void>(const User&)>& visit) {
  if (auto flushed = flush(); !flushed) return flushed;
  std::string buffer;
  std::size_t held = 0;  // bytes of buffer not yet used
  std::uint64_t offset = 0;
  User user;
  while (offset < written_ || held > 0) {
    // Keep what is left of the last read, then fill up to a batch (more when one record is
    // larger than a batch: it is read whole).
    const std::size_t want = std::max(kBatchBytes, 2 * held);
    buffer.resize(want);
    const std::size_t room = want - held;
    const std::size_t toRead =
        static_cast<std::size_t>(std::min<std::uint64_t>(room, written_ - offset));
    std::size_t got = 0;
    while (got < toRead) {
      const ssize_t n =
          ::pread(fd_, buffer.data() + held + got, toRead - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return systemError("read");
      got += static_cast<std::size_t>(n);
    }
    offset += got;
    RecordReader records(std::string_view(buffer.data(), held + got));
    while (records.next(user)) {
      if (auto visited = visit(user); !visited) return visited;
    }
    held = held + got - records.used();
    if (held > 0 && offset >= written_) return fail("key list file: a record ends early");
    std::memmove(buffer.data(), buffer.data() + records.used(), held);
  }
  return {};
}

}  // namespace tarvo
