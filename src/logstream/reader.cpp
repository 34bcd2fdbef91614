#include "logstream/reader.h"

#include <re2/re2.h>

#include <mutex>
#include <shared_mutex>

#include "common/logging.h"
#include "database/key_lookup.h"
#include "singbox/controller.h"

namespace tarvo {
namespace {

struct LogPatterns {
  RE2 logID{R"(^\[(\d+))"};
  RE2 sourceAddress{R"(from ([\d.]+):(\d+))"};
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
  while (RE2::FindAndConsume(&input, pattern, &token)) {
    if (view(token) != "0") return view(token);
  }
  return {};
}

ConnectionInfo& entryOf(StreamConnections& connections, std::string_view number) {
  auto found = connections.find(number);
  if (found != connections.end()) return found->second;
  return connections.emplace(std::string(number), ConnectionInfo{}).first->second;
}

}  // namespace

void processLogEntry(Agent& agent, std::string_view, std::string_view payload, TimePoint now) {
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
  const bool hasSource = payload.find("inbound connection from") != std::string_view::npos &&
                         RE2::PartialMatch(re2::StringPiece(payload.data(), payload.size()),
                                           patterns.sourceAddress, &source);
  std::string_view router;
  if (payload.find("inbound/vless") != std::string_view::npos) {
    router = routerToken(payload, patterns.bracketToken);
  }
  const bool ends = payload.find("EOF") != std::string_view::npos ||
                    payload.find("closed") != std::string_view::npos;
  if (!hasSource && router.empty() && !ends) return;

  std::unique_lock lock(agent.streamConnectionsLock);
  auto& connections = agent.streamConnections;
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
  if (ends) {
    if (auto found = connections.find(view(number)); found != connections.end()) {
      connections.erase(found);
    }
  }
}

Result<void> readLogStream(Agent& agent, const Clock& clock, std::stop_token stop) {
  AgentCounters& counters = agent.counters;
  return followLogStream(
      agent.paths.controllerUrl,
      [&](const LogEntry& entry) {
        counters.logLinesRead.add();
        processLogEntry(agent, entry.Type, entry.Payload, clock.now());
      },
      std::move(stop),
      [&counters] {
        counters.logLinesRead.add();
        counters.logLinesSkipped.add();
      });
}

void cleanupOldConnections(Agent& agent, TimePoint now) {
  const TimePoint oldest = now - kStreamEntryLifetime;
  std::unique_lock lock(agent.streamConnectionsLock);
  std::erase_if(agent.streamConnections,
                [oldest](const auto& item) { return item.second.LastSeen < oldest; });
}

void runLogStreamReader(Agent& agent, const Clock& clock, std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto read = readLogStream(agent, clock, stop);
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

void runStreamCleanup(Agent& agent, const Clock& clock, Ticker& ticker, std::stop_token stop) {
  while (ticker.wait(stop)) cleanupOldConnections(agent, clock.now());
}

void startLogStreamReader(Agent& agent, const Clock& clock) {
  logLine("Starting log stream reader...");
  (void)logPatterns();
  agent.tasks.emplace_back(
      [&agent, &clock](std::stop_token stop) { runLogStreamReader(agent, clock, stop); });
  agent.tasks.emplace_back([&agent, &clock](std::stop_token stop) {
    PeriodicTicker ticker(clock, kStreamCleanupPeriod);
    runStreamCleanup(agent, clock, ticker, stop);
  });
}

std::map<std::string, ConnectionInfo> recentStreamConnections(Agent& agent, TimePoint now) {
  const TimePoint oldest = now - kLiveWindow;
  std::map<std::string, ConnectionInfo> recent;
  std::shared_lock lock(agent.streamConnectionsLock);
  for (const auto& [number, info] : agent.streamConnections) {
    if (info.LastSeen >= oldest) recent.emplace(number, info);
  }
  return recent;
}

std::map<std::string, bool> getOnlineRoutersFromStream(Agent& agent) {
  NameSet names;
  for (const auto& [number, info] : recentStreamConnections(agent, agent.clock->now())) {
    if (!info.RouterName.empty()) names.insert(info.RouterName);
  }
  std::map<std::string, bool> online;
  auto keys = activeKeysByRouterName(*agent.store, names);
  if (!keys) return online;
  for (const auto& [name, key] : *keys) online.emplace(key.uuid, true);
  return online;
}

}  // namespace tarvo
