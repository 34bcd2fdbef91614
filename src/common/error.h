#pragma once
// Errors are values: an operation returns its result or an Error carrying the message text and
// what kind of failure it was, so callers decide by kind and never by the text.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tarvo {

enum class ErrorKind {
  Internal,     // anything not named below
  NotFound,     // the thing asked for does not exist
  Conflict,     // a write refused by a constraint (a duplicate key, say)
  Unavailable,  // a neighbour or resource cannot serve now (busy or closed store, network)
  Invalid,      // input that does not decode or breaks a rule
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::Internal;
};

// std::expected that may not be dropped unread: a failure is returned, logged or counted. A
// result ignored on purpose is cast to void with a comment that says why.
template <typename T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> other) : std::expected<T, Error>(std::move(other)) {}
};

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::Internal) {
  return std::unexpected(Error{std::move(message), kind});
}

// Adds a caller's fixed context in front of an inner error: "failed to write config: " + inner.
// The kind stays the inner one's.
inline std::unexpected<Error> wrap(std::string_view prefix, const Error& inner) {
  return std::unexpected(Error{std::string(prefix) + inner.message, inner.kind});
}

}  // namespace tarvo
