#pragma once
// The panel's key list answer, {"users":[User, ...]}, decoded as it arrives: each key is handed
// on as soon as its object ends, so neither the answer nor a tree of it is ever held. It decodes
// exactly what a decoding of the whole body into a tree decodes: the first JSON value of the
// body counts; a member repeated with the same name keeps its first place and its last value;
// members are found ignoring ASCII case, and of several the last that is not null wins; absent
// or null members give empty values; a member of another JSON type, a time that is not RFC 3339
// or a body that is not JSON is an error. Since a repeated "users" can bring an earlier list
// back, each spelling of "users" has its own list, and the one that counts is known at the end.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "database/users.h"

namespace tarvo {

// A key whose texts (uuid, router name, router, e-mail, times) come to more than this, or a
// number longer than it, fails the answer: no real key is near it, and a text without end must
// not take the agent's memory.
inline constexpr std::size_t kMaxUserText = 64 * 1024;

class UsersAnswerDecoder {
 public:
  struct Sink {
    // Each key of the list of the `list`-th spelling of "users" (numbered in order of first
    // appearance), in list order, in one reused record (active); an error stops the decoding.
    std::function<Result<void>(std::size_t list, const User&)> add;
    // That spelling appears again: the keys handed on for it are void.
    std::function<Result<void>(std::size_t list)> restart;
  };

  explicit UsersAnswerDecoder(Sink sink);
  ~UsersAnswerDecoder();
  UsersAnswerDecoder(const UsersAnswerDecoder&) = delete;
  UsersAnswerDecoder& operator=(const UsersAnswerDecoder&) = delete;

  // The next piece of the body; an error ends the decoding.
  Result<void> feed(std::string_view piece);
  // The end of the body: the list whose keys (since its last restart) are the answer's, or none
  // for an empty answer; an error when the body or the list that counts does not decode.
  Result<std::optional<std::size_t>> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The same decoding on a whole body, into a list (tests, benchmarks).
Result<std::vector<User>> decodeUsersAnswer(std::string_view body);

}  // namespace tarvo
