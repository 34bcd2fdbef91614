/*
 * Turns list texts, read from disk or over HTTP, into vectors of entries. A MAX list goes through
 * two steps: the fetch uses only the network and returns entries or a failure line, then the
 * settling step logs that line and either rewrites the cached copy or reads it back. Fetched
 * bodies and files share one parser, so a cached copy is read by the same rules as the body it
 * came from.
 */
#include "singbox/blocklists.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>

#include "common/file_io.h"
#include "common/http_client.h"
#include "common/logging.h"
#include "common/text.h"

namespace tarvo {
namespace {

constexpr std::size_t kMaxLineBytes = 64 * 1024;
constexpr std::chrono::seconds kFetchTimeout{10};

// The file's bytes, or nullopt when it cannot be opened. A read error ends the text where it
// happened: what was read so far still counts.
std::optional<std::string> readOpenedFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal that arrives before any byte is read must not pass for the end of the file, or the
    // list would be cut short.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

// mkdir -p with 0755 for each missing level.
void createDirectories(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    // An absolute path yields its root first: "/a/b" gives "/", "/a" and "/a/b", and only the last
    // two are made. Results are ignored because an existing level fails too; a directory that is
    // really missing shows when the file is written.
    if (partial == partial.root_path()) continue;
    ::mkdir(partial.c_str(), 0755);
  }
}

void writeCache(const std::string& path, const std::vector<std::string>& entries) {
  std::string joined;
  for (const std::string& entry : entries) {
    if (!joined.empty()) joined += '\n';
    joined += entry;
  }
  const std::filesystem::path file(path);
  if (file.has_parent_path()) createDirectories(file.parent_path());
  // A cache that cannot be written only costs the fallback a newer copy; it is said once.
  if (auto written = replaceFileAtomically(file, joined, 0644); !written) {
    logf("Warning: failed to keep a copy of a MAX list in {}: {}", path, written.error().message);
  }
}

// The fetched entries when there are any (refreshing the cache), else the cached copy.
std::vector<std::string> settle(FetchedList fetched, const std::string& cachePath,
                                std::string_view what) {
  if (!fetched.failure.empty()) logLine(fetched.failure);
  std::vector<std::string> entries = std::move(fetched.entries);
  // An empty list counts as no list even when the status was 200, so the panel cannot clear the
  // cached copy by publishing an empty file.
  if (!entries.empty()) {
    writeCache(cachePath, entries);
    logf("DEBUG: MAX {} loaded from remote: {}", what, entries.size());
    return entries;
  }
  entries = loadLocalList(cachePath);
  logf("DEBUG: MAX {} loaded from LOCAL fallback: {}", what, entries.size());
  return entries;
}

}  // namespace

std::vector<std::string> parseListText(std::string_view text) {
  std::vector<std::string> entries;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line needs its own case: npos + 1 wraps to 0, so substr would return the whole text
    // again and the loop would not end.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // Measured after the line break is gone but before trimming: 65535 bytes plus CRLF still pass,
    // while surrounding blanks count towards the limit.
    if (line.size() >= kMaxLineBytes) break;
    line = trimSpace(line);
    // Tested after trimming, so an indented "#" line is skipped as well; a "#" further along stays
    // part of the entry.
    if (line.empty() || line.front() == '#') continue;
    entries.emplace_back(line);
  }
  return entries;
}

std::vector<std::string> loadBlacklist(const Paths& paths) {
  std::optional<std::string> text = readOpenedFile(paths.blacklistFile);
  if (!text) {
    logLine("DEBUG: No blacklist file found, skipping");
    return {};
  }
  std::vector<std::string> entries = parseListText(*text);
  logf("DEBUG: Loaded {} domains from blacklist", entries.size());
  return entries;
}

FetchedList fetchList(const std::string& url) {
  HttpRequest request;
  request.url = url;
  request.timeout = kFetchTimeout;
  request.bodyLimit = kMaxListBodyBytes;
  request.truncateBody = true;
  Result<HttpResponse> response = httpFetch(request);
  if (!response) {
    return {{}, fmt::format("DEBUG: Failed to fetch {}: {}", url, response.error().message)};
  }
  if (response->status != 200) {
    return {{}, fmt::format("DEBUG: Failed to fetch {}: status {}", url, response->status)};
  }
  // A cut body may end in the middle of an entry and would overwrite a complete cached copy;
  // returning no entries makes settle use that copy instead.
  if (response->truncated) return {};  // never read whole
  return {parseListText(response->body), {}};
}

std::vector<std::string> fetchRemoteList(const std::string& url) {
  FetchedList fetched = fetchList(url);
  if (!fetched.failure.empty()) logLine(fetched.failure);
  return std::move(fetched.entries);
}

std::vector<std::string> loadLocalList(const std::string& path) {
  std::optional<std::string> text = readOpenedFile(path);
  return text ? parseListText(*text) : std::vector<std::string>{};
}

FetchedMaxLists fetchMaxBlockLists(std::string_view panelUrl) {
  const std::string base(panelUrl);
  // Braced initializers run from left to right, so the second request starts after the first has
  // ended and the two 10 s limits can add up to 20 s.
  return {fetchList(base + "/max/domains.txt"), fetchList(base + "/max/ip.txt")};
}

MaxLists settleMaxBlockLists(const Paths& paths, FetchedMaxLists fetched) {
  MaxLists lists;
  lists.domains = settle(std::move(fetched.domains), paths.maxDomainsFile, "domains");
  lists.ips = settle(std::move(fetched.ips), paths.maxIpFile, "IPs");
  return lists;
}

MaxLists loadMaxBlockLists(const Paths& paths, std::string_view panelUrl) {
  return settleMaxBlockLists(paths, fetchMaxBlockLists(panelUrl));
}

}  // namespace tarvo
