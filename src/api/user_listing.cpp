#include "api/user_listing.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>

#include "api/record_json.h"
#include "common/json_writer.h"
#include "common/time_text.h"
#include "database/users.h"

namespace tarvo {
namespace {

// Pieces of a listing streamed without a file: the rows encoded between two hops to the worker
// pool.
constexpr std::size_t kListedPieceBytes = 128 * 1024;
// Pieces of a kept answer: read from the page cache, so larger pieces only save hops.
constexpr std::size_t kKeptPieceBytes = 512 * 1024;
// A listing is written to its file in batches of this size.
constexpr std::size_t kFileBatchBytes = 256 * 1024;
// The rows are written after this many bytes, which the head ({"count":N,"users":) fills from
// the right once N is known.
constexpr std::size_t kHeadRoom = 64;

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

bool writeAt(int fd, std::string_view bytes, off_t offset) {
  while (!bytes.empty()) {
    const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
    offset += written;
  }
  return true;
}

// One key as writeUser writes it in compact form, written straight from the row: the member
// names as fixed text, the times rewritten from the store's text.
void appendListedUser(std::string& out, const ActiveUserRow& row) {
  out.append(R"({"uuid":)");
  appendJsonString(out, row.UUID);
  out.append(R"(,"router_name":)");
  appendJsonString(out, row.RouterName);
  out.append(R"(,"created_at":")");
  appendRfc3339OfStoreText(out, row.CreatedAt);
  out.append(R"(","expires_at":")");
  appendRfc3339OfStoreText(out, row.ExpiresAt);
  out.append(row.IsActive ? R"(","is_active":true,"router_id":)"
                          : R"(","is_active":false,"router_id":)");
  appendJsonString(out, row.RouterID);
  out.append(R"(,"email":)");
  appendJsonString(out, row.Email);
  out.push_back('}');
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
  Entry(int fd, std::uint64_t start, std::uint64_t size, const Store* store, std::uint64_t version,
        std::string now, std::string earliestExpiry)
      : fd(fd),
        start(start),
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
  std::uint64_t start;  // where the answer begins in the file
  std::uint64_t size;
  const Store* store;
  std::uint64_t version;
  std::string now;
  std::string earliestExpiry;
};

namespace {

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
      read = readAt(entry_->fd, out, size, static_cast<off_t>(entry_->start + offset_));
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

UserListingCache::UserListingCache(const Clock& clock) : clock_(clock) {}
UserListingCache::~UserListingCache() = default;

std::shared_ptr<const UserListingCache::Entry> UserListingCache::current(const Store& store) {
  std::shared_ptr<const Entry> entry;
  {
    std::lock_guard guard(lock_);
    entry = entry_;
  }
  if (entry && entry->current(store, toStoreText(clock_.now()))) return entry;
  return nullptr;
}

void UserListingCache::keep(std::shared_ptr<const Entry> entry) {
  std::lock_guard guard(lock_);
  // Of two listings made at once, the one from the later table stays.
  if (!entry_ || entry_->version <= entry->version) entry_ = std::move(entry);
}

Result<std::shared_ptr<const UserListingCache::Entry>> UserListingCache::make(Store& store) {
  // Read before the scan's statement begins: a commit it does not see moves the version past
  // this value.
  const std::uint64_t version = store.usersVersion();
  struct OwnedFile {
    int fd;
    ~OwnedFile() {
      if (fd >= 0) ::close(fd);
    }
  } file{openCopyFile(store)};
  const int fd = file.fd;
  if (fd < 0) return nullptr;

  // One pass over the rows, written as they are read; the head, which needs their count, goes
  // in front of them afterwards.
  std::string batch;
  batch.reserve(kFileBatchBytes + 4096);
  auto at = static_cast<off_t>(kHeadRoom);
  bool first = true;
  bool writeFailed = false;
  auto flush = [&]() -> Result<void> {
    if (!writeAt(fd, batch, at)) {
      writeFailed = true;
      return fail("writing the key listing failed");
    }
    at += static_cast<off_t>(batch.size());
    batch.clear();
    return {};
  };
  auto scan = scanActiveUsers(store, [&](const ActiveUserRow& row) -> Result<void> {
    batch.push_back(std::exchange(first, false) ? '[' : ',');
    appendListedUser(batch, row);
    return batch.size() >= kFileBatchBytes ? flush() : Result<void>{};
  });
  // A failed read of the store fails the answer before its head: never a shorter list.
  if (!scan) {
    if (writeFailed) return nullptr;  // no room for a copy: streamed instead
    return std::unexpected(scan.error());
  }
  const std::string head = "{\"count\":" + std::to_string(scan->count) + ",\"users\":";
  batch.append(scan->count == 0 ? "null}" : "]}");
  if (!flush() || !writeAt(fd, head, static_cast<off_t>(kHeadRoom - head.size()))) return nullptr;
  const std::uint64_t start = kHeadRoom - head.size();
  auto entry = std::make_shared<const Entry>(
      std::exchange(file.fd, -1), start, static_cast<std::uint64_t>(at) - start, &store, version,
      std::move(scan->now), std::move(scan->earliestExpiry));
  keep(entry);
  return entry;
}

Response UserListingCache::answer(Store& store) {
  Response response = Response::json(200, "");
  auto entry = current(store);
  if (!entry && store.usersTracked()) {
    // Made whole into a new file in one pass, then sent from it as a kept answer is.
    auto made = make(store);
    if (!made) return Response::error(500, made.error().message);
    entry = std::move(*made);
  }
  if (entry) {
    auto listing = std::make_shared<KeptListing>(std::move(entry));
    response.stream = [listing](std::string& piece) { return listing->next(piece); };
    return response;
  }
  // No file to be had: the rows are written in pieces as they are read, so the answer (about
  // 220 bytes a key) is never held whole; the reader counts them first, as "count" leads. A read
  // that fails in the counting pass is a 500; one that fails after the head ends the connection
  // without the closing chunk, so the client sees the answer cut short, never a shorter list.
  auto reader = ActiveUserReader::open(store);
  if (!reader) return Response::error(500, reader.error().message);
  auto streamed = std::make_shared<UserListing>(std::move(*reader));
  response.stream = [streamed](std::string& piece) { return streamed->next(piece); };
  return response;
}

}  // namespace tarvo
