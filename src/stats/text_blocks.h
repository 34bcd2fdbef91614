#pragma once
// Many short texts kept for as long as their owner, copied into shared 64 kB blocks: one
// allocation per block instead of one per text.
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace tarvo {

class TextBlocks {
 public:
  // A copy of `text` that stays put until this object goes.
  std::string_view keep(std::string_view text);

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;  // the free part of the last block of kBlockSize
  std::size_t blockFree_ = 0;
};

}  // namespace tarvo
