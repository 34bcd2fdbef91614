#pragma once
// The fields of the kernel's /proc texts, for both the system's and the agent's own readers.
#include <string_view>
#include <vector>

namespace tarvo {

// The runs of text between spaces, tabs and line ends, in order; empty runs are skipped.
inline std::vector<std::string_view> splitFields(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

}  // namespace tarvo
