#include "api/user_listing.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "api/record_json.h"
#include "common/json_writer.h"
#include "common/time_text.h"
#include "database/users.h"

namespace tarvo {
namespace {

// Pieces of a fresh listing: the rows encoded between two hops to the worker pool.
constexpr std::size_t kListedPieceBytes = 128 * 1024;
// Pieces of a kept answer: read from the page cache, so larger pieces only save hops.
constexpr std::size_t kKeptPieceBytes = 512 * 1024;

// The key listing's answer, {"count":N,"users":[...]} ("users":null when there are none), made
// one piece at a time.
class UserListing {
 public:
  explicit UserListing(ActiveUserReader reader) : reader_(std::move(reader)) {}

  const ActiveUserReader& reader() const { return reader_; }

  Result<bool> next(std::string& piece) {
    piece.clear();
    if (!started_) {
      started_ = true;
      piece = "{\"count\":" + std::to_string(reader_.count()) + ",\"users\":";
      if (reader_.count() == 0) {
        piece += "null}";
        return false;
      }
    }
    // One array per piece keeps the writer's commas right; its "[" opens the answer's array
    // only in the first piece.
    JsonWriter rows;
    rows.reserve(kListedPieceBytes + 1024);
    rows.beginArray();
    auto more = reader_.read([&rows](const User& user) {
      writeUser(rows, user);
      return rows.str().size() < kListedPieceBytes;
    });
    if (!more) return std::unexpected(more.error());
    piece.append(rows.str(), firstRows_ ? 0 : 1);
    firstRows_ = false;
    if (*more) {
      piece += ',';
      return true;
    }
    piece += "]}";
    return false;
  }

 private:
  ActiveUserReader reader_;
  bool started_ = false;
  bool firstRows_ = true;
};

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

bool readAt(int fd, char* out, std::size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t got = ::pread(fd, out, size, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    size -= static_cast<std::size_t>(got);
    offset += got;
  }
  return true;
}

// An unlinked file beside the database for a copy of the answer; -1 where the file system has
// none to give.
int openCopyFile(const Store& store) {
  std::filesystem::path directory = std::filesystem::path(store.path()).parent_path();
  if (directory.empty()) directory = ".";
  return ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

}  // namespace

struct UserListingCache::Entry {
  Entry(int fd, std::uint64_t size, const Store* store, std::uint64_t version, std::string now,
        std::string earliestExpiry)
      : fd(fd),
        size(size),
        store(store),
        version(version),
        now(std::move(now)),
        earliestExpiry(std::move(earliestExpiry)) {}
  ~Entry() { ::close(fd); }
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  // True while a fresh listing would give these bytes: the same key table, and the store's
  // "now" text not before the listing's (a clock set back could list an expired key again)
  // and before the earliest expiry it listed.
  bool current(const Store& on, std::string_view storeNow) const {
    return &on == store && on.usersTracked() && on.usersVersion() == version &&
           storeNow >= now && (earliestExpiry.empty() || storeNow < earliestExpiry);
  }

  int fd;
  std::uint64_t size;
  const Store* store;
  std::uint64_t version;
  std::string now;
  std::string earliestExpiry;
};

namespace {

// A fresh listing, copied to the file as it is written; kept once it is complete.
class CopiedListing {
 public:
  CopiedListing(UserListing listing, int fd, const Store& store, std::uint64_t version,
                std::function<void(std::shared_ptr<const UserListingCache::Entry>)> keep)
      : listing_(std::move(listing)),
        fd_(fd),
        store_(store),
        version_(version),
        keep_(std::move(keep)) {}
  ~CopiedListing() {
    if (fd_ >= 0) ::close(fd_);
  }
  CopiedListing(const CopiedListing&) = delete;
  CopiedListing& operator=(const CopiedListing&) = delete;

  Result<bool> next(std::string& piece) {
    auto more = listing_.next(piece);
    if (!more || fd_ < 0) return more;
    if (!writeAll(fd_, piece)) {
      ::close(std::exchange(fd_, -1));
      return more;
    }
    written_ += piece.size();
    if (!*more) {
      const ActiveUserReader& reader = listing_.reader();
      keep_(std::make_shared<const UserListingCache::Entry>(
          std::exchange(fd_, -1), written_, &store_, version_, reader.now(),
          reader.earliestExpiry()));
    }
    return more;
  }

 private:
  UserListing listing_;
  int fd_;
  const Store& store_;
  std::uint64_t version_;
  std::function<void(std::shared_ptr<const UserListingCache::Entry>)> keep_;
  std::uint64_t written_ = 0;
};

// A kept answer read back in pieces.
class KeptListing {
 public:
  explicit KeptListing(std::shared_ptr<const UserListingCache::Entry> entry)
      : entry_(std::move(entry)) {}

  Result<bool> next(std::string& piece) {
    const std::size_t size =
        static_cast<std::size_t>(std::min<std::uint64_t>(kKeptPieceBytes, entry_->size - offset_));
    bool read = false;
    piece.resize_and_overwrite(size, [&](char* out, std::size_t) {
      read = readAt(entry_->fd, out, size, static_cast<off_t>(offset_));
      return size;
    });
    // The answer is cut short rather than sent with bytes that are not the listing's.
    if (!read) return fail("reading the kept key listing failed");
    offset_ += size;
    return offset_ < entry_->size;
  }

 private:
  std::shared_ptr<const UserListingCache::Entry> entry_;
  std::uint64_t offset_ = 0;
};

}  // namespace

UserListingCache::UserListingCache() = default;
UserListingCache::~UserListingCache() = default;

std::shared_ptr<const UserListingCache::Entry> UserListingCache::current(const Store& store) {
  std::shared_ptr<const Entry> entry;
  {
    std::lock_guard guard(lock_);
    entry = entry_;
  }
  if (entry && entry->current(store, toStoreText(nowTime()))) return entry;
  return nullptr;
}

void UserListingCache::keep(std::shared_ptr<const Entry> entry) {
  std::lock_guard guard(lock_);
  // Of two listings made at once, the one from the later table stays.
  if (!entry_ || entry_->version <= entry->version) entry_ = std::move(entry);
}

Response UserListingCache::answer(Store& store) {
  Response response = Response::json(200, "");
  if (auto kept = current(store)) {
    auto listing = std::make_shared<KeptListing>(std::move(kept));
    response.stream = [listing](std::string& piece) { return listing->next(piece); };
    return response;
  }
  // Read before the listing's transaction begins: a commit the transaction does not see moves
  // the version past this value.
  const std::uint64_t version = store.usersVersion();
  auto reader = ActiveUserReader::open(store);
  if (!reader) return Response::error(500, reader.error().message);
  // Written in pieces as the rows are read, so the answer (about 220 bytes a key) is never held
  // whole; the reader counted the rows first, as "count" leads the answer.
  UserListing listing(std::move(*reader));
  const int fd = store.usersTracked() ? openCopyFile(store) : -1;
  if (fd < 0) {
    auto streamed = std::make_shared<UserListing>(std::move(listing));
    response.stream = [streamed](std::string& piece) { return streamed->next(piece); };
    return response;
  }
  auto copied = std::make_shared<CopiedListing>(
      std::move(listing), fd, store, version,
      [cache = weak_from_this()](std::shared_ptr<const Entry> entry) {
        if (auto owner = cache.lock()) owner->keep(std::move(entry));
      });
  response.stream = [copied](std::string& piece) { return copied->next(piece); };
  return response;
}

}  // namespace tarvo
