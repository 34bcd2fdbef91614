#include "stats/poll_snapshot.h"

#include "common/wrapping_sum.h"

namespace tarvo {

void PollSnapshot::add(const ClashConnection& connection) {
  const auto& metadata = connection.Metadata;
  const std::string& domain = metadata.Host.empty() ? metadata.DestinationIP : metadata.Host;
  const std::int64_t total = wrappingSum(connection.Upload, connection.Download);
  entries_.push_back({ids_->keep(connection.ID), intern(sources_, metadata.SourceIP),
                      intern(domains_, domain), total});
}

const std::string* PollSnapshot::intern(NameSet& texts, std::string_view text) {
  auto found = texts.find(text);
  if (found == texts.end()) found = texts.emplace(text).first;
  return &*found;
}

}  // namespace tarvo
