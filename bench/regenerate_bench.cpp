// Regeneration of the sing-box document with 1k, 10k and 100k active keys, blacklist on, MAX
// off: the unchanged run (query, build, encode, compare) and the changed run (plus backup, write,
// and the check and reload commands, here /bin/true so that sing-box's own time is left out).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "database/users.h"
#include "singbox/generator.h"

namespace {

using namespace tarvo;

struct Node {
  std::filesystem::path dir;
  std::unique_ptr<Agent> agent;

  explicit Node(int keys) {
    dir = std::filesystem::temp_directory_path() / ("tarvo-bench-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::ofstream blacklist(dir / "black.lst");
    for (int i = 0; i < 1000; ++i) blacklist << "blocked-" << i << ".example\n";

    Paths paths;
    paths.blacklistFile = (dir / "black.lst").string();
    paths.systemctl = "true";
    Config config;
    config.SingBox.ConfigPath = (dir / "config.json").string();
    config.SingBox.BinaryPath = "true";
    config.SingBox.ServerPort = 443;
    config.SingBox.CertPath = "/etc/letsencrypt/live/node/fullchain.pem";
    config.SingBox.KeyPath = "/etc/letsencrypt/live/node/privkey.pem";
    auto store = initDatabase((dir / "agent.db").string());
    if (!store) throw std::runtime_error(store.error().message);
    agent = std::make_unique<Agent>(paths, config, std::move(*store));

    auto connection = agent->store->acquire();
    (void)connection->exec("BEGIN");
    auto insert = connection->prepare(
        "INSERT INTO users (uuid, router_name, expires_at, router_id, email) VALUES (?, ?, ?, ?, "
        "?)");
    for (int i = 0; i < keys; ++i) {
      char uuid[40];
      std::snprintf(uuid, sizeof uuid, "%08x-1b2c-4d5e-8f90-%012x", i, i * 7919);
      insert->bind(1, std::string_view(uuid))
          .bind(2, "router-" + std::to_string(i))
          .bind(3, nowTime() + std::chrono::hours(24 * 30))
          .bind(4, "r" + std::to_string(i))
          .bind(5, "user" + std::to_string(i) + "@example.com");
      (void)insert->run();
    }
    (void)connection->exec("COMMIT");
  }

  ~Node() {
    agent.reset();
    std::filesystem::remove_all(dir);
  }

  void run(benchmark::State& state) {
    if (auto result = regenerateSingBoxConfig(*agent); !result)
      state.SkipWithError(result.error().message.c_str());
  }
};

double peakRssMb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_RegenerateUnchanged(benchmark::State& state) {
  Node node(static_cast<int>(state.range(0)));
  node.run(state);  // the first run writes the file
  for (auto _ : state) node.run(state);
  state.counters["peak_rss_mb"] = peakRssMb();
}

void BM_RegenerateChanged(benchmark::State& state) {
  Node node(static_cast<int>(state.range(0)));
  node.run(state);
  bool active = true;
  for (auto _ : state) {
    // Toggling one key makes every run's document differ from the file.
    state.PauseTiming();
    active = !active;
    (void)node.agent->store->exec(std::string("UPDATE users SET is_active = ") +
                                  (active ? "1" : "0") + " WHERE rowid = 1");
    state.ResumeTiming();
    node.run(state);
  }
  state.counters["peak_rss_mb"] = peakRssMb();
}

BENCHMARK(BM_RegenerateUnchanged)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegenerateChanged)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The runs' log lines would drown the figures.
  int devnull = open("/dev/null", O_WRONLY);
  dup2(devnull, STDERR_FILENO);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
