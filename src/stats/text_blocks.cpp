#include "stats/text_blocks.h"

#include <cstring>

namespace tarvo {
namespace {

constexpr std::size_t kBlockSize = 64 * 1024;

}  // namespace

std::string_view TextBlocks::keep(std::string_view text) {
  if (text.empty()) return {};
  if (text.size() > kBlockSize) {
    // A text longer than a block gets one of its own; the current block stays in use.
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(text.size()));
    std::memcpy(blocks_.back().get(), text.data(), text.size());
    return {blocks_.back().get(), text.size()};
  }
  if (text.size() > blockFree_) {
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlockSize));
    next_ = blocks_.back().get();
    blockFree_ = kBlockSize;
  }
  char* at = next_;
  std::memcpy(at, text.data(), text.size());
  next_ += text.size();
  blockFree_ -= text.size();
  return {at, text.size()};
}

}  // namespace tarvo
