#pragma once
// The panel's key list while a full sync takes it: each key appended, as soon as it is decoded,
// to an unlinked file beside the database (the kernel's page cache, not the agent's memory), and
// read back in list order, a bounded batch at a time, by the sync's one transaction. A million
// keys are never held at once, and the transaction never waits on the network.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "common/error.h"
#include "database/users.h"

namespace tarvo {

class UserSpool {
 public:
  // An unlinked file in `directory` ("" for the working directory).
  static Result<UserSpool> create(const std::filesystem::path& directory);
  UserSpool(UserSpool&& other) noexcept;
  UserSpool& operator=(UserSpool&& other) noexcept;
  ~UserSpool();
  UserSpool(const UserSpool&) = delete;
  UserSpool& operator=(const UserSpool&) = delete;

  // Appends the key: its texts, times and whether it expires (it is active by being listed).
  Result<void> append(const User& user);
  // Forgets every key appended so far.
  Result<void> clear();
  std::size_t size() const { return count_; }

  // Hands every key, in the order appended, to `visit` in one reused record (active); the first
  // error `visit` returns ends the reading and is the result.
  Result<void> forEach(const std::function<Result<void>(const User&)>& visit);

 private:
  explicit UserSpool(int fd) : fd_(fd) {}
  Result<void> flush();

  int fd_ = -1;
  std::string pending_;  // appended records not yet written
  std::uint64_t written_ = 0;
  std::size_t count_ = 0;
};

}  // namespace tarvo
