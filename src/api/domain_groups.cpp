/*
 * Folds usage rows into groups in one pass, with a map from name to position beside the vector, so
 * first-appearance order lasts until the sort.
 */
#include "api/domain_groups.h"

#include <algorithm>
#include <map>

namespace tarvo {

bool isYouTubeDomain(std::string_view domain) {
  for (std::string_view name : {"googlevideo.com", "youtube.com", "ytimg.com", "youtu.be"}) {
    if (domain.find(name) != std::string_view::npos) return true;
  }
  return false;
}

std::vector<DomainGroup> groupDomains(std::vector<DomainUsage> rows, std::size_t limit) {
  std::vector<DomainGroup> groups;
  std::map<std::string, std::size_t> groupIndex;
  for (DomainUsage& row : rows) {
    std::string name = isYouTubeDomain(row.domain) ? std::string(kVideoServiceDomain) : row.domain;
    // The stored value is the index the push below will fill; a repeated name keeps its first
    // index.
    auto [at, added] = groupIndex.try_emplace(name, groups.size());
    if (added) {
      groups.push_back({std::move(name), row.bytes, std::move(row.lastSeen)});
      continue;
    }
    DomainGroup& group = groups[at->second];
    group.Bytes += row.bytes;
    if (row.lastSeen > group.LastSeen) group.LastSeen = std::move(row.lastSeen);
  }
  std::stable_sort(groups.begin(), groups.end(),
                   [](const DomainGroup& a, const DomainGroup& b) { return a.Bytes > b.Bytes; });
  // Cut only after merging and sorting: youtu.be 5, a.com 7 and ytimg.com 4 with limit 1 leave
  // youtube.com with 9.
  if (groups.size() > limit) groups.resize(limit);
  return groups;
}

}  // namespace tarvo
