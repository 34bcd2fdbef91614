#pragma once
// Small ASCII text helpers shared across the agent.
#include <algorithm>
#include <functional>
#include <string>
#include <string_view>

namespace tarvo {

inline constexpr std::string_view kWhiteSpace = " \t\n\r\v\f";

// Without leading and trailing ASCII white space.
inline std::string_view trimSpace(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

inline char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

inline std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = asciiLower(c);
  return out;
}

inline bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

// Lets unordered containers keyed by std::string find a string_view without building a key.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

// "Address already in use" -> "address already in use": system messages as they read in the
// middle of an error text.
inline std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = asciiLower(text[0]);
  return text;
}

}  // namespace tarvo
