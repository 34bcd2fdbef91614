#pragma once
// A /connections snapshot as the accounting reads it, built while the answer is decoded: per
// connection its id, source address, domain and byte total. Ids go into large shared blocks and
// each distinct address or domain is kept once, so tens of thousands of connections cost a few
// megabytes and a handful of allocations instead of several texts each.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "controller/controller.h"
#include "database/key_lookup.h"
#include "stats/text_blocks.h"

namespace tarvo {

class PollSnapshot {
 public:
  struct Entry {
    std::string_view id;
    const std::string* source;  // "" when the connection has none
    const std::string* domain;  // the host, else the destination address, else ""
    std::int64_t total;         // upload + download, wrapping as the controller's counters add
  };

  // Room for `connections` entries without growing (a hint: more still fit).
  void reserve(std::size_t connections) { entries_.reserve(connections); }
  void add(const ClashConnection& connection);
  const std::vector<Entry>& entries() const { return entries_; }
  // The texts the entries' ids point into: whoever keeps them may keep the ids as they are.
  const std::shared_ptr<const TextBlocks>& idTexts() const { return idTexts_; }

 private:
  static const std::string* intern(NameSet& texts, std::string_view text);

  std::vector<Entry> entries_;
  std::shared_ptr<TextBlocks> ids_ = std::make_shared<TextBlocks>();
  std::shared_ptr<const TextBlocks> idTexts_ = ids_;
  NameSet sources_;
  NameSet domains_;
};

}  // namespace tarvo
