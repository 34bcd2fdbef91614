// A store of a busy node's week (made by bench/traffic_week.py) as this build keeps it: how long
// its first start takes to build the traffic totals, what each table and index then takes on
// disk and per observation (the file compacted into a copy, so freed pages do not count), and one
// traffic roll-up (fold, monthly prune, domain totals) timed step by step at the moment when ten
// minutes of rows have passed the seven-day line.
// Usage: traffic_store_bench STORE   (the file is changed: give it a copy)
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "common/time_text.h"
#include "database/store.h"
#include "database/traffic_rollup.h"

namespace {

using namespace tarvo;
using Steady = std::chrono::steady_clock;

double msSince(Steady::time_point start) {
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

std::string text(Store& store, const std::string& sql) {
  std::string value;
  (void)store.forEachRow(sql, [&](const Statement& row) { value = row.columnText(0); });
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s STORE\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  auto started = Steady::now();
  auto opened = initDatabase(path);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message.c_str());
    return 1;
  }
  Store& store = **opened;
  std::printf("first start (totals built): %.0f ms\n", msSince(started));

  const std::string observations = text(store, "SELECT SUM(row_count) FROM traffic");
  const std::string rows = text(store, "SELECT COUNT(*) FROM traffic");
  std::printf("%s observations in %s rows\n", observations.c_str(), rows.c_str());

  const std::string compact = path + ".compact";
  std::filesystem::remove(compact);
  started = Steady::now();
  if (auto done = store.exec("VACUUM INTO '" + compact + "'"); !done) {
    std::fprintf(stderr, "vacuum into: %s\n", done.error().message.c_str());
    return 1;
  }
  const auto bytes = std::filesystem::file_size(compact);
  std::printf("compacted file: %ju bytes, %.1f bytes per observation (%.0f ms to compact)\n",
              static_cast<std::uintmax_t>(bytes),
              static_cast<double>(bytes) / std::stod(observations), msSince(started));
  {
    auto copy = initDatabase(compact);
    if (copy) {
      std::printf("| table or index | MB | bytes per observation |\n|---|---|---|\n");
      (void)(*copy)->forEachRow(
          "SELECT name, SUM(pgsize) FROM dbstat GROUP BY name HAVING SUM(pgsize) > 1000000 ORDER "
          "BY 2 DESC",
          [&](const Statement& row) {
            std::printf("| %s | %.1f | %.1f |\n", row.columnText(0).c_str(),
                        static_cast<double>(row.columnInt(1)) / 1e6,
                        static_cast<double>(row.columnInt(1)) / std::stod(observations));
          });
    }
  }
  std::filesystem::remove(compact);

  // The roll-up when ten minutes of rows have aged past seven days, as the poller runs it; then
  // the next one, ten minutes later.
  const std::string oldest = text(store, "SELECT MIN(timestamp) FROM traffic");
  bool ok = true;
  for (int run = 1; run <= 3; ++run) {
    const TimePoint now = parseStoreTime(oldest).value() + std::chrono::days(7) +
                          std::chrono::minutes(10 * run);
    const std::string cutoff = toStoreText(now - std::chrono::days(7));
    started = Steady::now();
    auto folded = foldOldTraffic(store, cutoff, localYearMonth(now));
    const double foldMs = msSince(started);
    started = Steady::now();
    auto pruned = pruneOldMonths(store, toStoreText(now));
    const double pruneMs = msSince(started);
    started = Steady::now();
    auto domains = busiestDomains(store, cutoff);
    auto saved = domains ? saveDomainStats(store, *domains) : Result<void>{};
    const double domainsMs = msSince(started);
    // The store copies its log into the file on a thread of its own; roll-ups are ten minutes
    // apart, so the copy is long done before the next one.
    started = Steady::now();
    while (!store.checkpointCaughtUp()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double copyMs = msSince(started);
    std::printf(
        "roll-up %d: fold %.1f ms (%s), monthly prune %.1f ms, domain totals %.1f ms; %.1f ms in "
        "all (then %.1f ms until the log's copy, beside the poller, was done)\n",
        run, foldMs, folded ? "ok" : folded.error().message.c_str(), pruneMs, domainsMs,
        foldMs + pruneMs + domainsMs, copyMs);
    ok = ok && folded && pruned && domains && saved;
  }
  return ok ? 0 : 1;
}
