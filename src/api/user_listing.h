#pragma once
// GET /api/users: the active keys as {"count":N,"users":[...]}. A listing is written, in one
// pass over the rows, into an unlinked file beside the database (the kernel's reclaimable page
// cache, not the agent's memory), then sent from it in pieces; the file is kept and sent again
// while it is still the answer.
#include <memory>
#include <mutex>

#include "api/http_types.h"
#include "common/clock.h"
#include "database/store.h"

namespace tarvo {

class UserListingCache : public std::enable_shared_from_this<UserListingCache> {
 public:
  // `clock` tells when a listed key's expiry has passed: the time the store's datetime('now')
  // reads, the system's in the agent.
  explicit UserListingCache(const Clock& clock);
  ~UserListingCache();
  UserListingCache(const UserListingCache&) = delete;
  UserListingCache& operator=(const UserListingCache&) = delete;

  // The answer: the kept bytes while the key table has not changed since they were made (see
  // Store::usersVersion) and no key they list has expired since; otherwise a fresh listing,
  // kept in turn. Without WAL or a file to write, every listing is streamed afresh (two passes:
  // the count first) and none is kept.
  Response answer(Store& store);

  struct Entry;

 private:
  void keep(std::shared_ptr<const Entry> entry);
  // A fresh listing in a new file, kept when the store gave every row; nullptr when no file can
  // be had.
  Result<std::shared_ptr<const Entry>> make(Store& store);
  std::shared_ptr<const Entry> current(const Store& store);

  const Clock& clock_;
  std::mutex lock_;
  std::shared_ptr<const Entry> entry_;  // guarded by lock_
};

}  // namespace tarvo
