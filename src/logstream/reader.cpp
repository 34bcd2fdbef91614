#include "logstream/reader.h"

#include <re2/re2.h>

#include <mutex>
#include <shared_mutex>

#include "common/logging.h"
#include "database/key_lookup.h"
#include "controller/controller.h"

namespace tarvo {
namespace {

struct LogPatterns {
  // The digits right after a leading bracket: "[3051 12ms] ..." gives "3051".
  RE2 logID{R"(^\[(\d+))"};
  RE2 sourceAddress{R"(from ([\d.]+):(\d+))"};
  // The closing bracket must follow directly on letters and digits, so "[3051 12ms]" is passed
  // over as a whole.
  RE2 bracketToken{R"(\[([a-zA-Z0-9]+)\])"};
};

// Compiled once, on first use (the reader's first line at the latest).
const LogPatterns& logPatterns() {
  static const LogPatterns patterns;
  return patterns;
}

std::string_view view(const re2::StringPiece& piece) { return {piece.data(), piece.size()}; }

// The first bracketed token that is not "0": "inbound/vless[0]: [alice42] ..." -> "alice42".
std::string_view routerToken(std::string_view payload, const RE2& pattern) {
  re2::StringPiece input(payload.data(), payload.size());
  re2::StringPiece token;
  // Each match moves `input` past itself, so the loop ends with the text. The token returned
  // points into the payload and lives no longer than it.
  while (RE2::FindAndConsume(&input, pattern, &token)) {
    if (view(token) != "0") return view(token);
  }
  return {};
}

using ConnectionMap = std::unordered_map<std::string, ConnectionInfo, TextHash, std::equal_to<>>;

// The caller must hold lock_ exclusively, as this may insert, and must set LastSeen, by which
// entries are kept or swept. Looking up by view builds a string just for a new number.
ConnectionInfo& entryOf(ConnectionMap& connections, std::string_view number) {
  auto found = connections.find(number);
  if (found != connections.end()) return found->second;
  return connections.emplace(std::string(number), ConnectionInfo{}).first->second;
}

}  // namespace

void LogStreamReader::processLogEntry(std::string_view, std::string_view payload, TimePoint now) {
  // Cheap test first: almost no line that lacks the "[" fails the pattern for another reason.
  if (!payload.starts_with('[')) return;
  const LogPatterns& patterns = logPatterns();
  re2::StringPiece number;
  if (!RE2::PartialMatch(re2::StringPiece(payload.data(), payload.size()), patterns.logID,
                         &number)) {
    return;
  }

  // The matches are worked out before the lock is taken; the lock only guards the map.
  re2::StringPiece source;
  // The plain search spares most other lines the regex. The pattern's second group, the port, is
  // not asked for.
  const bool hasSource = payload.find("inbound connection from") != std::string_view::npos &&
                         RE2::PartialMatch(re2::StringPiece(payload.data(), payload.size()),
                                           patterns.sourceAddress, &source);
  std::string_view router;
  if (payload.find("inbound/vless") != std::string_view::npos) {
    router = routerToken(payload, patterns.bracketToken);
  }
  const bool ends = payload.find("EOF") != std::string_view::npos ||
                    payload.find("closed") != std::string_view::npos;
  // A line with nothing to store leaves before the lock, so it holds up no query.
  if (!hasSource && router.empty() && !ends) return;

  std::unique_lock lock(lock_);
  auto& connections = connections_;
  // Each field is set on its own: a line that names just the address keeps the router name stored
  // earlier.
  if (hasSource) {
    ConnectionInfo& entry = entryOf(connections, view(number));
    entry.SourceIP.assign(source.data(), source.size());
    entry.LastSeen = now;
  }
  if (!router.empty()) {
    ConnectionInfo& entry = entryOf(connections, view(number));
    entry.RouterName.assign(router);
    entry.LastSeen = now;
  }
  // Comes last, so a line that both names a connection and ends it leaves no entry behind.
  if (ends) {
    if (auto found = connections.find(view(number)); found != connections.end()) {
      connections.erase(found);
    }
  }
}

Result<void> readLogStream(Agent& agent, LogStreamReader& reader, const Clock& clock,
                           std::stop_token stop) {
  AgentCounters& counters = agent.counters;
  return followLogStream(
      agent.paths.controllerUrl,
      [&](const LogEntry& entry) {
        counters.logLinesRead.add();
        reader.processLogEntry(entry.Type, entry.Payload, clock.now());
      },
      std::move(stop),
      [&counters] {
        // Skipped lines go into both counters, so logLinesRead includes them.
        counters.logLinesRead.add();
        counters.logLinesSkipped.add();
      });
}

void LogStreamReader::cleanupOldConnections(TimePoint now) {
  // With `now` at 1000 s the limit is 700 s: an entry last seen at 699 goes, one at 700 stays.
  const TimePoint oldest = now - kStreamEntryLifetime;
  std::unique_lock lock(lock_);
  std::erase_if(connections_,
                [oldest](const auto& item) { return item.second.LastSeen < oldest; });
}

void runLogStreamReader(Agent& agent, LogStreamReader& reader, const Clock& clock,
                        std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto read = readLogStream(agent, reader, clock, stop);
    // Checked before the result is looked at, so a read cut short by shutdown is neither counted
    // as a reconnect nor logged.
    if (stop.stop_requested()) return;
    agent.counters.streamReconnects.add();  // the next pass connects again
    if (read) {
      // An empty answer would otherwise make a busy loop.
      if (!clock.sleepFor(std::chrono::seconds(1), stop)) return;
      continue;
    }
    logf("Log stream error: {}, reconnecting in 5s...", read.error().message);
    if (!clock.sleepFor(std::chrono::seconds(5), stop)) return;
  }
}

void runStreamCleanup(LogStreamReader& reader, const Clock& clock, Ticker& ticker,
                      std::stop_token stop) {
  while (ticker.wait(stop)) reader.cleanupOldConnections(clock.now());
}

std::vector<std::jthread> startLogStreamReader(Agent& agent, LogStreamReader& reader,
                                               const Clock& clock) {
  logLine("Starting log stream reader...");
  (void)logPatterns();  // compiled now rather than on the first line
  // Both threads keep references to their arguments, which must outlive them. Destroying the
  // returned vector requests a stop and joins, so the caller has to store it.
  std::vector<std::jthread> tasks;
  tasks.emplace_back([&agent, &reader, &clock](std::stop_token stop) {
    runLogStreamReader(agent, reader, clock, stop);
  });
  tasks.emplace_back([&reader, &clock](std::stop_token stop) {
    PeriodicTicker ticker(clock, kStreamCleanupPeriod);
    runStreamCleanup(reader, clock, ticker, stop);
  });
  return tasks;
}

std::map<std::string, ConnectionInfo> LogStreamReader::recentConnections(TimePoint now) const {
  const TimePoint oldest = now - kLiveWindow;
  std::map<std::string, ConnectionInfo> recent;
  std::shared_lock lock(lock_);
  for (const auto& [number, info] : connections_) {
    if (info.LastSeen >= oldest) recent.emplace(number, info);
  }
  return recent;
}

std::vector<StreamPlacement> LogStreamReader::placementsAfter(TimePoint after) const {
  std::vector<StreamPlacement> placements;
  std::shared_lock lock(lock_);
  placements.reserve(connections_.size());
  for (const auto& [number, info] : connections_) {
    // Strictly later than `after`: an entry seen exactly then is left out, as is one that lacks
    // either half.
    if (info.SourceIP.empty() || info.RouterName.empty() || info.LastSeen <= after) continue;
    placements.push_back({info.SourceIP, info.RouterName});
  }
  return placements;
}

std::map<std::string, ConnectionInfo> LogStreamReader::allConnections() const {
  std::shared_lock lock(lock_);
  return {connections_.begin(), connections_.end()};
}

std::size_t LogStreamReader::size() const {
  std::shared_lock lock(lock_);
  return connections_.size();
}

void LogStreamReader::setEntry(std::string number, ConnectionInfo info) {
  std::unique_lock lock(lock_);
  // Replaces the whole entry, LastSeen included, where a log line would update single fields.
  connections_.insert_or_assign(std::move(number), std::move(info));
}

void LogStreamReader::clear() {
  std::unique_lock lock(lock_);
  connections_.clear();
}

Result<std::map<std::string, bool>> getOnlineRoutersFromStream(Agent& agent,
                                                               const LogStreamReader& reader) {
  NameSet names;
  for (const auto& [number, info] : reader.recentConnections(agent.clock->now())) {
    if (!info.RouterName.empty()) names.insert(info.RouterName);
  }
  std::map<std::string, bool> online;
  auto keys = activeKeysByRouterName(*agent.store, names);
  if (!keys) return std::unexpected(keys.error());
  for (const auto& [name, key] : *keys) online.emplace(key.uuid, true);
  return online;
}

}  // namespace tarvo
