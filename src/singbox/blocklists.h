#pragma once
// Block lists: the operator's blacklist file and the MAX lists published by the panel, with a
// local copy of the last good fetch as fallback. Nothing here ever fails: a list that cannot be
// had is empty.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths.h"

namespace tarvo {

// Entries of a list text: lines (LF or CRLF) trimmed of white space, empty and "#" lines skipped.
// Reading stops at the first line of 64 KiB or more; the entries before it are kept.
std::vector<std::string> parseListText(std::string_view text);

// The blacklist's entries; logs "DEBUG: No blacklist file found, skipping" or
// "DEBUG: Loaded %d domains from blacklist".
std::vector<std::string> loadBlacklist(const Paths& paths);

// The most of a list body that is read: a panel sending without end must not take the memory.
inline constexpr std::size_t kMaxListBodyBytes = 32u << 20;

// One list as the panel answered it, before anything is logged: its entries, or the line that
// says why there are none.
struct FetchedList {
  std::vector<std::string> entries;
  std::string failure;  // "DEBUG: Failed to fetch ..." or empty
};
// GET with a 10 s limit for the whole exchange, redirects followed, TLS verified. Any failure
// gives no entries (with the line "DEBUG: Failed to fetch %s: %v" or "...: status %d"); a body
// longer than kMaxListBodyBytes is a failed read, which gives none without a line.
FetchedList fetchList(const std::string& url);
// The same, logging the failure line at once.
std::vector<std::string> fetchRemoteList(const std::string& url);

// The file's entries, or none when it cannot be opened.
std::vector<std::string> loadLocalList(const std::string& path);

struct MaxLists {
  std::vector<std::string> domains;
  std::vector<std::string> ips;
};

// Both MAX lists as fetched from `panelUrl` + "/max/domains.txt" and "/max/ip.txt": only the
// network, no file and no log line, so that it can run before the regeneration lock.
struct FetchedMaxLists {
  FetchedList domains;
  FetchedList ips;
};
FetchedMaxLists fetchMaxBlockLists(std::string_view panelUrl);
// What was fetched, list by list in the order above: the failure line if any, then a list with
// at least one entry refreshes the cached copy, otherwise the cached copy is used.
MaxLists settleMaxBlockLists(const Paths& paths, FetchedMaxLists fetched);
// Both steps at once.
MaxLists loadMaxBlockLists(const Paths& paths, std::string_view panelUrl);

}  // namespace tarvo
