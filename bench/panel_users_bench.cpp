// The panel's key list at 1M keys: decoding the answer, and the full sync's store transaction.
// Prints the answer's size and the process's peak RSS, so the answer-size cap and the memory a
// 1M-key pull costs can be read off one run.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "database/users.h"
#include "sync/panel_client.h"

namespace {

using namespace tarvo;

std::string usersAnswer(int keys) {
  std::string body = R"({"users":[)";
  char uuid[40];
  for (int i = 0; i < keys; ++i) {
    std::snprintf(uuid, sizeof uuid, "%08x-3b7d-4e8a-9c1f-%012x", i, i * 7919);
    if (i) body += ',';
    body += R"({"uuid":")" + std::string(uuid) + R"(","router_name":"router-)" + std::to_string(i) +
            R"(","created_at":"2026-11-01T09:00:00Z","expires_at":"2027-11-01T00:00:00Z",)"
            R"("is_active":true,"router_id":"r-)" +
            std::to_string(i) + R"(","email":"user)" + std::to_string(i) + R"(@example.com"})";
  }
  return body + "]}";
}

long peakRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_DecodeUsersAnswer(benchmark::State& state) {
  const std::string body = usersAnswer(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto users = decodeUsersAnswer(body);
    if (!users || users->size() != static_cast<std::size_t>(state.range(0))) {
      state.SkipWithError("decode failed");
    }
    benchmark::DoNotOptimize(users);
  }
  state.counters["answer_MiB"] = static_cast<double>(body.size()) / (1 << 20);
  state.counters["bytes_per_key"] = static_cast<double>(body.size()) / state.range(0);
  state.counters["peak_rss_MiB"] = static_cast<double>(peakRssKb()) / 1024;
}
BENCHMARK(BM_DecodeUsersAnswer)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReplaceUsersFromPanel(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("tarvo-sync-bench-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto store = initDatabase((dir / "agent.db").string());
  auto users = decodeUsersAnswer(usersAnswer(static_cast<int>(state.range(0))));
  if (!store || !users) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) {
    if (!replaceUsersFromPanel(**store, *users)) state.SkipWithError("sync failed");
  }
  state.counters["peak_rss_MiB"] = static_cast<double>(peakRssKb()) / 1024;
  store->reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ReplaceUsersFromPanel)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
