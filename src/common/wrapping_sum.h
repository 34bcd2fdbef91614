#pragma once
// Byte counts added as the agent has always added them: wrapping past the largest value instead of
// overflowing (which signed addition leaves undefined).
#include <cstdint>

namespace tarvo {

inline std::int64_t wrappingSum(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

}  // namespace tarvo
