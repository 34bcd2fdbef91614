// The block-list text: the operator's blacklist file and the panel's MAX lists.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "singbox/blocklists.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& entry : tarvo::parseListText(text)) {
    // Entries are trimmed, never empty and never comments.
    if (entry.empty() || entry.front() == '#' || entry.front() == ' ' || entry.back() == ' ') {
      std::abort();
    }
  }
  return 0;
}
