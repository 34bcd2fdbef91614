/*
 * Copies what accounting needs out of each decoded connection, so the connection itself can be
 * dropped after the call. Ids are packed into blocks and repeated addresses and domains are
 * shared; entries only point into this storage, so they are valid no longer than the snapshot.
 */
#include "stats/poll_snapshot.h"

#include <cstring>

namespace tarvo {
namespace {

constexpr std::size_t kBlockSize = 64 * 1024;

}  // namespace

void PollSnapshot::add(const ClashConnection& connection) {
  const auto& metadata = connection.Metadata;
  const std::string& domain = metadata.Host.empty() ? metadata.DestinationIP : metadata.Host;
  // Added as unsigned because signed overflow is undefined: INT64_MAX plus 1 wraps to INT64_MIN.
  const auto total = static_cast<std::int64_t>(static_cast<std::uint64_t>(connection.Upload) +
                                               static_cast<std::uint64_t>(connection.Download));
  entries_.push_back(
      {keep(connection.ID), intern(sources_, metadata.SourceIP), intern(domains_, domain), total});
}

std::string_view PollSnapshot::keep(std::string_view text) {
  if (text.empty()) return {};
  if (text.size() > kBlockSize) {
    // A text longer than a block gets one of its own; the current block stays in use.
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(text.size()));
    std::memcpy(blocks_.back().get(), text.data(), text.size());
    return {blocks_.back().get(), text.size()};
  }
  // With 10 bytes free, a 36-byte id starts a new block and those 10 stay unused. Earlier views
  // stay valid, as growing blocks_ moves only the pointers.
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

const std::string* PollSnapshot::intern(NameSet& texts, std::string_view text) {
  auto found = texts.find(text);
  if (found == texts.end()) found = texts.emplace(text).first;
  return &*found;
}

}  // namespace tarvo
