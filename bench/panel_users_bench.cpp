// The panel's key list at 100k and 1M keys, in process: decoding the answer as it arrives into
// the list's file, and the full sync's store transaction reading it back. Prints the answer's
// size and the process's peak RSS; the answer itself is built in memory first, so the peak
// includes one copy of it (bench/full_sync.sh measures the agent end to end without it).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "database/user_spool.h"
#include "database/users.h"
#include "sync/users_answer.h"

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

std::filesystem::path scratch() {
  const auto dir =
      std::filesystem::temp_directory_path() / ("tarvo-sync-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

// The answer fed in 256 KiB pieces, as libcurl hands it over, into the list's file.
Result<UserSpool> decodeIntoFile(const std::string& body, const std::filesystem::path& dir) {
  auto spool = UserSpool::create(dir);
  if (!spool) return spool;
  UsersAnswerDecoder decoder({
      .add = [&spool](std::size_t, const User& user) { return spool->append(user); },
      .restart = [&spool](std::size_t) { return spool->clear(); },
  });
  for (std::size_t at = 0; at < body.size(); at += 256 * 1024) {
    if (auto fed = decoder.feed(std::string_view(body).substr(at, 256 * 1024)); !fed) {
      return std::unexpected(fed.error());
    }
  }
  if (auto done = decoder.finish(); !done) return std::unexpected(done.error());
  return spool;
}

void BM_DecodeUsersAnswer(benchmark::State& state) {
  const std::string body = usersAnswer(static_cast<int>(state.range(0)));
  const auto dir = scratch();
  for (auto _ : state) {
    auto users = decodeIntoFile(body, dir);
    if (!users || users->size() != static_cast<std::size_t>(state.range(0))) {
      state.SkipWithError("decode failed");
    }
  }
  state.counters["answer_MiB"] = static_cast<double>(body.size()) / (1 << 20);
  state.counters["bytes_per_key"] = static_cast<double>(body.size()) / state.range(0);
  state.counters["peak_rss_MiB"] = static_cast<double>(peakRssKb()) / 1024;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DecodeUsersAnswer)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReplaceUsersFromPanel(benchmark::State& state) {
  const auto dir = scratch();
  auto store = initDatabase((dir / "agent.db").string());
  auto users = decodeIntoFile(usersAnswer(static_cast<int>(state.range(0))), dir);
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
