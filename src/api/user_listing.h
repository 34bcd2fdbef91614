#pragma once
// GET /api/users: the active keys as {"count":N,"users":[...]}, written in pieces. The bytes of
// the last answer are kept in an unlinked file beside the database (the kernel's reclaimable
// page cache, not the agent's memory) and sent again while they are still the answer.
#include <memory>
#include <mutex>

#include "api/http_types.h"
#include "database/store.h"

namespace tarvo {

class UserListingCache : public std::enable_shared_from_this<UserListingCache> {
 public:
  UserListingCache();
  ~UserListingCache();
  UserListingCache(const UserListingCache&) = delete;
  UserListingCache& operator=(const UserListingCache&) = delete;

  // The answer: the kept bytes while the key table has not changed since they were made (see
  // Store::usersVersion) and no key they list has expired since; otherwise a fresh listing,
  // kept in turn once it is complete. Any doubt (no WAL, no temporary file) lists afresh.
  Response answer(Store& store);

  struct Entry;

 private:
  void keep(std::shared_ptr<const Entry> entry);
  std::shared_ptr<const Entry> current(const Store& store);

  std::mutex lock_;
  std::shared_ptr<const Entry> entry_;  // guarded by lock_
};

}  // namespace tarvo
