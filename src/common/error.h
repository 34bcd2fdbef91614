#pragma once
// Errors are values: an operation returns its result or an Error carrying the message text.
#include <expected>
#include <string>
#include <string_view>

namespace tarvo {

struct Error {
  std::string message;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

// Adds a caller's fixed context in front of an inner error: "failed to write config: " + inner.
inline std::unexpected<Error> wrap(std::string_view prefix, const Error& inner) {
  return std::unexpected(Error{std::string(prefix) + inner.message});
}

}  // namespace tarvo
