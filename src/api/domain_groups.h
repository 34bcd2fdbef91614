#pragma once
// A key's domains as its listing shows them: the video service's under one name, largest first.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "database/traffic_stats.h"

namespace tarvo {

struct DomainGroup {
  std::string Domain;
  std::int64_t Bytes;
  std::string LastSeen;
};

// True when `domain` belongs to the video service (its video, main, image or short-link
// domain, anywhere in the text); such domains are grouped under kVideoServiceDomain.
bool isYouTubeDomain(std::string_view domain);
inline constexpr std::string_view kVideoServiceDomain = "youtube.com";

// The rows grouped by domain, the video service's under kVideoServiceDomain (bytes added up,
// the latest time seen), by bytes from most to least (equal ones in the order they first
// appear), at most `limit`.
std::vector<DomainGroup> groupDomains(std::vector<DomainUsage> rows, std::size_t limit);

}  // namespace tarvo
