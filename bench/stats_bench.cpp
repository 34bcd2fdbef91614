// The statistics endpoints over 1,000,000 traffic rows (10,000 keys, 2,000 domains, spread over
// the last seven days) plus a month of monthly totals: the median of five calls of each handler,
// slowest first. Given a store (a copy: the agent's start-up changes it, such as one made by
// bench/traffic_week.py), the handlers run on it instead, REPEAT times each (default 5), for the
// key KEY (default: the first key of `users`); under `perf record` this shows where a request's
// time goes without the HTTP server around it.
// Usage: stats_bench [STORE [KEY [REPEAT [ONLY]]]]   (ONLY: run the endpoints whose name has it)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <vector>

#include "api/live_handlers.h"
#include "api/stats_handlers.h"
#include "common/time_text.h"

namespace {

using namespace tarvo;

constexpr int kRows = 1'000'000;
constexpr int kKeys = 10'000;
constexpr int kDomains = 2'000;

// Distinct indexes give distinct keys, since the first eight hex digits are the index itself: 42
// becomes 0000002a-1b2c-4d5e-8f90-000000051336 (42 * 7919 = 332598 = 0x51336). The text takes 36
// characters and its terminator, within the 40 of the buffer. The product is an int: 79,182,081 at
// index 9,999, but it would overflow from about 271,000 keys on.
std::string keyOf(int i) {
  char uuid[40];
  std::snprintf(uuid, sizeof uuid, "%08x-1b2c-4d5e-8f90-%012x", i, i * 7919);
  return uuid;
}

// Fills an empty store inside one transaction, as a million inserts that each committed by
// themselves would take far longer. The transaction and the prepared statements belong to one
// connection, so it is held to the end. Each statement is reused: SQLite refuses new bindings on
// one that has run until it is reset.
void fill(Store& store) {
  auto connection = store.acquire();
  (void)connection->exec("BEGIN");
  auto key = connection->prepare("INSERT INTO users (uuid, router_name, router_id) VALUES (?, ?, ?)");
  auto router = connection->prepare("INSERT INTO routers (id, name) VALUES (?, ?)");
  auto monthly = connection->prepare(
      "INSERT INTO traffic_monthly (uuid, year_month, bytes) VALUES (?, ?, ?)");
  const std::string month = localYearMonth(nowTime());
  // Key i gets router "r<i>" and i * 1000 bytes for the current local month, so key 42 has 42,000.
  for (int i = 0; i < kKeys; ++i) {
    (void)key->reset();
    (void)key->bind(1, keyOf(i)).bind(2, "router" + std::to_string(i)).bind(3, "r" + std::to_string(i)).run();
    (void)router->reset();
    (void)router->bind(1, "r" + std::to_string(i)).bind(2, "Router " + std::to_string(i)).run();
    (void)monthly->reset();
    (void)monthly->bind(1, keyOf(i)).bind(2, std::string_view(month)).bind(3, std::int64_t{i} * 1000).run();
  }
  auto row = connection->prepare(
      "INSERT INTO traffic (uuid, domain, bytes, timestamp) VALUES (?, ?, ?, ?)");
  // The fixed seed repeats the same draws in every run, so two builds are timed on the same keys,
  // domains and sizes; only the timestamps move with the clock.
  std::mt19937 random(7);
  // Read once, so that all rows count back from the same moment, by 0 to 604,799 seconds.
  const TimePoint now = nowTime();
  for (int i = 0; i < kRows; ++i) {
    // Drawn ahead of the bindings because it picks both the number and the form of the name: 40
    // gives rr40.googlevideo.com, 41 gives d41.example.
    const int domain = static_cast<int>(random() % kDomains);
    (void)row->reset();
    (void)row->bind(1, keyOf(static_cast<int>(random() % kKeys)))
        .bind(2, (domain % 10 == 0 ? "rr" + std::to_string(domain) + ".googlevideo.com"
                                   : "d" + std::to_string(domain) + ".example"))
        .bind(3, static_cast<std::int64_t>(random() % 100000))
        .bind(4, now - std::chrono::seconds(random() % (7 * 86400)))
        .run();
  }
  (void)connection->exec("COMMIT");
}

// The lowest uuid, so repeated runs on the same store measure the same key. The result is empty
// when there is no connection, the statement does not prepare or `users` has no rows.
std::string firstKey(Store& store) {
  std::string key;
  auto connection = store.acquire();
  if (!connection) return key;
  auto statement = connection->prepare("SELECT uuid FROM users ORDER BY uuid LIMIT 1");
  if (statement)
    (void)eachRow(*statement, [&key](const Statement& row) { key = row.columnText(0); });
  return key;
}

}  // namespace

int main(int argc, char** argv) {
  configureStoreLibrary();  // as the agent does
  const bool given = argc > 1;
  // The process id keeps runs at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tarvo-stats-bench-" + std::to_string(::getpid()));
  if (!given) std::filesystem::create_directories(dir);
  auto store = initDatabase(given ? std::string(argv[1]) : (dir / "agent.db").string());
  if (!store) {
    std::fprintf(stderr, "cannot open the store: %s\n", store.error().message.c_str());
    return 1;
  }
  Agent agent(Paths{}, Config{}, std::move(*store));
  if (!given) fill(*agent.store);
  // atoi gives 0 for text that is no number; the floor of 1 keeps the list of times from being
  // empty when the median is taken.
  const int repeat = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;

  const std::string key = argc > 2 ? std::string(argv[2])
                          : given  ? firstKey(*agent.store)
                                   : keyOf(42);
  struct Endpoint {
    std::string name;
    std::function<Response()> call;
    double median = 0;
  };
  // The handlers are called directly, with no router to fill in the path parameters, so uuid is
  // set here for every endpoint, including those that have none in their path.
  auto request = [&](std::string query = "") {
    Request r;
    r.params = {{"uuid", key}};
    r.query = std::move(query);
    return r;
  };
  std::vector<Endpoint> endpoints = {
      {"GET /api/stats/traffic/:uuid", [&] { return getUserTrafficHandler(agent, request()); }},
      {"GET /api/stats/domains/top", [&] { return getTopDomainsHandler(agent, request()); }},
      {"GET /api/stats/:uuid", [&] { return getKeyStatsHandler(agent, request()); }},
      {"GET /api/stats/domains/:uuid", [&] { return getKeyDomainsHandler(agent, request()); }},
      {"GET /api/stats/server", [&] { return getServerStatsHandler(agent, request()); }},
      {"GET /api/stats/monthly/:uuid", [&] { return getKeyMonthlyStatsHandler(agent, request()); }},
      {"GET /api/stats/monthly", [&] { return getAllKeysMonthlyStatsHandler(agent, request()); }},
      {"GET /api/stats/top-users?period=7d",
       [&] { return getTopUsersHandler(agent, request("period=7d")); }},
      {"GET /api/stats/top-users (24h)", [&] { return getTopUsersHandler(agent, request()); }},
      {"GET /api/stats/top-users?period=1h",
       [&] { return getTopUsersHandler(agent, request("period=1h")); }},
  };
  if (argc > 4) {
    const std::string only = argv[4];
    // A case-sensitive substring match: "monthly" keeps two endpoints, "top" keeps four.
    std::erase_if(endpoints,
                  [&](const Endpoint& e) { return e.name.find(only) == std::string::npos; });
    // Leaving here keeps front() below off an empty list. ONLY can only follow a STORE, so there
    // is no temporary directory to remove.
    if (endpoints.empty()) return 2;
  }
  for (auto& endpoint : endpoints) {
    std::vector<double> times;
    for (int run = 0; run < repeat; ++run) {
      const auto start = std::chrono::steady_clock::now();
      // The measured time includes building the request, as the lambda does that on each call.
      Response response = endpoint.call();
      times.push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      if (response.status != 200) std::fprintf(stderr, "%s: %d\n", endpoint.name.c_str(), response.status);
    }
    std::sort(times.begin(), times.end());
    // The upper middle for an even count: five calls take the third smallest, four calls also the
    // third. The value is in seconds until it is printed.
    endpoint.median = times[times.size() / 2];
  }
  std::sort(endpoints.begin(), endpoints.end(),
            [](const Endpoint& a, const Endpoint& b) { return a.median > b.median; });
  if (given) {
    std::printf("statistics endpoints on %s, median of %d calls:\n", argv[1], repeat);
  } else {
    std::printf("statistics endpoints over %d traffic rows, median of %d calls:\n", kRows, repeat);
  }
  for (const auto& endpoint : endpoints) {
    std::printf("  %-36s %8.1f ms\n", endpoint.name.c_str(), endpoint.median * 1000);
  }
  std::printf("slowest: %s, %.1f ms\n", endpoints.front().name.c_str(),
              endpoints.front().median * 1000);
  // The store is still open here, as the agent lives until main returns; POSIX lets open files be
  // unlinked. A store given by the caller stays in place.
  if (!given) std::filesystem::remove_all(dir);
  return 0;
}
