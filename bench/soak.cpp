// A long run of a loaded node, with time sped up: the agent's own tasks (log stream reader and
// its cleanup, sync worker, connection poller with the roll-up, metrics collector) and its HTTP
// server run in this process on a clock that runs `speed` times faster than the wall clock.
// Around them: 100,000 active keys, a sing-box controller (a child process) whose /connections
// snapshot holds 50,000 connections (a tenth of them new at every poll, every counter grown) and
// whose /logs stream sends 5,000 lines per simulated second, and a client calling the API.
// Prints RSS once per simulated 5 minutes and fails when it grows after the warm-up.
//
//   soak [simulated minutes = 60] [speed = 20] [--no-flatness]
//
// --no-flatness (CI's short run): memory is printed but not judged, since a few wall seconds
// on a shared machine cannot tell growth from noise; the run fails on what is exact: an API
// call that failed, or a task that did no work at all.
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "api/engine.h"
#include "api/http_server.h"
#include "api/routes.h"
#include "common/http_client.h"
#include "common/json_writer.h"
#include "fake_controller.h"
#include "app/tasks.h"

namespace {

using namespace tarvo;
using namespace std::chrono_literals;

constexpr int kKeys = 100'000;
constexpr int kConnections = 50'000;
constexpr int kChurnPerPoll = 5'000;  // connections replaced at each poll
constexpr int kLinesPerSimulatedSecond = 5'000;
constexpr int kLiveStreamConnections = 20'000;  // connection numbers the log stream cycles over
constexpr double kWarmUpShare = 0.25;  // the first quarter of the run is warm-up
constexpr double kFlatToleranceMb = 8;

// Simulated time: `speed` times the wall clock, from the moment of construction.
class ScaledClock : public Clock {
 public:
  explicit ScaledClock(double speed)
      : speed_(speed),
        start_(std::chrono::time_point_cast<std::chrono::microseconds>(
            std::chrono::system_clock::now())),
        steadyStart_(std::chrono::steady_clock::now()) {}

  TimePoint now() const override {
    const auto real = std::chrono::steady_clock::now() - steadyStart_;
    return start_ + std::chrono::duration_cast<std::chrono::microseconds>(real * speed_);
  }

  bool sleepUntil(TimePoint deadline, std::stop_token stop) const override {
    const auto left = deadline - now();
    if (left > std::chrono::microseconds(0)) {
      std::mutex mutex;
      std::unique_lock lock(mutex);
      std::condition_variable_any never;
      const auto real = std::chrono::duration_cast<std::chrono::microseconds>(left / speed_);
      never.wait_for(lock, stop, real, [] { return false; });
    }
    return !stop.stop_requested();
  }

  double simulatedMinutes() const {
    return std::chrono::duration<double>(now() - start_).count() / 60;
  }

 private:
  double speed_;
  TimePoint start_;
  std::chrono::steady_clock::time_point steadyStart_;
};

// Counters the controller process shares with this one.
struct ControllerCounters {
  std::atomic<std::uint64_t> snapshots{0};
  std::atomic<std::uint64_t> lines{0};
};

std::string sourceOf(int n) {
  return "10." + std::to_string(n / 65536 % 256) + "." + std::to_string(n / 256 % 256) + "." +
         std::to_string(n % 256);
}

std::string routerNameOf(int key) { return "router" + std::to_string(key); }

// Snapshot `generation`: connections [g * churn, g * churn + kConnections), every counter grown.
std::string snapshot(std::uint64_t generation) {
  JsonWriter json;
  json.reserve(kConnections * 420);
  json.beginObject().key("connections").beginArray();
  const std::uint64_t first = generation * kChurnPerPoll;
  for (std::uint64_t n = first; n < first + kConnections; ++n) {
    const int stream = static_cast<int>(n % kLiveStreamConnections);
    char id[48];
    std::snprintf(id, sizeof id, "%08llx-9b2d-4a51-8c1e-%012llx",
                  static_cast<unsigned long long>(n), static_cast<unsigned long long>(n * 7919));
    json.beginObject()
        .key("chains").beginArray().string("direct").endArray()
        .member("download", static_cast<std::int64_t>(40000 + generation * 3000))
        .member("id", std::string_view(id))
        .key("metadata").beginObject()
        .member("destinationIP", "")
        .member("destinationPort", "443")
        .member("dnsMode", "normal")
        .member("host", n % 3 ? "www.example.com" : "cdn.example.org")
        .member("network", "tcp")
        .member("processPath", "")
        .member("sourceIP", sourceOf(stream))
        .member("sourcePort", std::to_string(30000 + n % 30000))
        .member("type", "vless/vless-in")
        .endObject()
        .member("rule", "final")
        .member("rulePayload", "")
        .member("start", "2025-01-15T10:20:30.123456789Z")
        .member("upload", static_cast<std::int64_t>(1500 + generation * 100))
        .endObject();
  }
  json.endArray().member("downloadTotal", 0).member("memory", 25165824).member("uploadTotal", 0);
  json.endObject();
  return json.take();
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The /logs stream: a connection's opening line with its source address, its router line, and
// later its end, paced to `linesPerSecond` of wall-clock time.
void streamLogs(int client, double linesPerSecond, ControllerCounters& counters) {
  if (!writeAll(client, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n")) {
    return;
  }
  constexpr int kLinesPerChunk = 500;
  const auto started = std::chrono::steady_clock::now();
  std::uint64_t sent = 0;
  std::uint64_t line = 0;
  for (;;) {
    std::string chunk;
    for (int i = 0; i < kLinesPerChunk; ++i, ++line) {
      const std::uint64_t connection = line / 3;
      const int stream = static_cast<int>(connection % kLiveStreamConnections);
      const std::string number = std::to_string(3000000000ULL + connection % 1000000);
      std::string payload;
      switch (line % 3) {
        case 0:
          payload = "[" + number + " 0ms] inbound/vless[0]: inbound connection from " +
                    sourceOf(stream) + ":" + std::to_string(40000 + stream % 20000);
          break;
        case 1:
          payload = "[" + number + " 5ms] inbound/vless[0]: [" + routerNameOf(stream * 5) +
                    "] inbound connection to www.example.com:443";
          break;
        default:
          // Connections live a while: this line ends the one opened 10,000 connections ago.
          payload = "[" + std::to_string(3000000000ULL + (connection + 990000) % 1000000) +
                    " 9s] inbound/vless[0]: connection closed: EOF";
      }
      chunk += R"({"type":"info","payload":")" + payload + "\"}\n";
    }
    char size[32];
    const int sizeLength = std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    if (!writeAll(client, std::string_view(size, static_cast<std::size_t>(sizeLength))) ||
        !writeAll(client, chunk) || !writeAll(client, "\r\n")) {
      return;
    }
    sent += kLinesPerChunk;
    counters.lines += kLinesPerChunk;
    const auto due = started + std::chrono::duration<double>(sent / linesPerSecond);
    std::this_thread::sleep_until(
        std::chrono::time_point_cast<std::chrono::steady_clock::duration>(due));
  }
}

void serveController(int listener, double linesPerSecond, ControllerCounters& counters) {
  for (;;) {
    const int client = ::accept(listener, nullptr, nullptr);
    if (client < 0) continue;
    std::thread([client, linesPerSecond, &counters] {
      const std::string request = bench::readRequestHead(client);
      if (request.starts_with("GET /connections ")) {
        const std::string body = snapshot(counters.snapshots++);
        writeAll(client, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
        writeAll(client, body);
      } else if (request.starts_with("GET /logs ")) {
        streamLogs(client, linesPerSecond, counters);
      } else {
        writeAll(client, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
      }
      ::close(client);
    }).detach();
  }
}

// Forks the controller before this process starts any thread.
pid_t startController(double linesPerSecond, ControllerCounters& counters, int& port) {
  const int listener = bench::listenOnLoopback(64, port);
  const pid_t child = ::fork();
  if (child == 0) {
    serveController(listener, linesPerSecond, counters);
    ::_exit(0);
  }
  ::close(listener);
  return child;
}

void createStore(const std::string& path) {
  const pid_t child = ::fork();
  if (child == 0) {
    auto store = initDatabase(path);
    if (!store) ::_exit(1);
    auto connection = (*store)->acquire();
    (void)connection->exec("BEGIN");
    auto key = connection->prepare(
        "INSERT INTO users (uuid, router_name, router_id, email) VALUES (?, ?, ?, ?)");
    for (int i = 0; i < kKeys; ++i) {
      char uuid[40];
      std::snprintf(uuid, sizeof uuid, "%08x-1b2c-4d5e-8f90-%012x", i, i * 7919);
      (void)key->reset();
      (void)key->bind(1, std::string_view(uuid))
          .bind(2, routerNameOf(i))
          .bind(3, "r" + std::to_string(i))
          .bind(4, "user" + std::to_string(i) + "@example.com")
          .run();
    }
    (void)connection->exec("COMMIT");
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("setup failed");
}

// The API calls an operator and the panel make, round and round; counts the answers.
void callApi(unsigned short port, std::stop_token stop, std::atomic<std::uint64_t>& answered,
             std::atomic<std::uint64_t>& failed) {
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const char* paths[] = {"/api/health",         "/check",
                         "/api/stats/server",   "/api/online-status",
                         "/api/keys/connections", "/api/stats/top-users",
                         "/api/metrics/current", "/api/stats/00000007-1b2c-4d5e-8f90-00000000dd61",
                         "/api/stats/domains/top", "/api/info"};
  std::uint64_t round = 0;
  while (!stop.stop_requested()) {
    HttpRequest request;
    request.timeout = 30s;
    if (round % 20 == 19) {
      request.method = "POST";
      request.url = base + "/api/stats/push";
      request.body = R"({"stats":[{"uuid":"soak","domain":"push.example","bytes":1000,)"
                     R"("timestamp":"2025-03-01T12:00:00Z"}]})";
    } else {
      request.url = base + paths[round % std::size(paths)];
    }
    ++round;
    auto answer = httpFetch(request);
    // 500 from /api/metrics/current before the first sample is an answer too.
    if (answer && (answer->status == 200 || answer->status == 500)) {
      ++answered;
    } else {
      ++failed;
    }
    std::this_thread::sleep_for(20ms);  // the callers' pace
  }
}

}  // namespace

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::stod(argv[1]) : 60;
  const double speed = argc > 2 ? std::stod(argv[2]) : 20;
  const bool judgeFlatness = !(argc > 3 && std::string_view(argv[3]) == "--no-flatness");
  mallopt(M_ARENA_MAX, 2);  // as the agent's main() does
  signal(SIGPIPE, SIG_IGN);

  auto* counters = static_cast<ControllerCounters*>(::mmap(
      nullptr, sizeof(ControllerCounters), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
      -1, 0));
  new (counters) ControllerCounters;
  int controllerPort = 0;
  const pid_t controller =
      startController(kLinesPerSimulatedSecond * speed, *counters, controllerPort);

  const auto dir = std::filesystem::temp_directory_path() /
                   ("tarvo-soak-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string database = (dir / "agent.db").string();
  createStore(database);

  Paths paths;
  paths.configFile = (dir / "config.yaml").string();
  paths.blacklistFile = (dir / "black.lst").string();
  paths.maxDomainsFile = (dir / "max/domains.txt").string();
  paths.maxIpFile = (dir / "max/ip.txt").string();
  paths.controllerUrl = "http://127.0.0.1:" + std::to_string(controllerPort);
  paths.systemctl = "/bin/true";
  paths.resetMarkerPrefix = (dir / "vormi_reset_").string();
  Config config;
  config.Server.Port = "";
  config.Server.WhitelistIPs = {"127.0.0.1"};
  config.SingBox.ConfigPath = (dir / "sing-box.json").string();
  config.SingBox.BinaryPath = "/bin/true";
  config.SingBox.ServerPort = 443;
  config.SingBox.Domain = "soak.example.com";
  config.Pelmar.URL = "http://127.0.0.1:1";  // nobody: every panel call fails at once
  config.Pelmar.ServerID = "soak-node";
  config.Database.Path = database;

  auto store = initDatabase(database);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().message.c_str());
    return 1;
  }
  ScaledClock clock(speed);
  Agent agent(paths, config, std::move(*store));
  agent.clock = &clock;
  Services services(agent);

  Engine engine(agent.config);
  setupPublicRoutes(engine.router(), agent);
  startEarlyTasks(agent, services);
  setupAPIRoutes(engine.router(), agent, services.logStream);
  startBackgroundTasks(agent, services);
  HttpServer server(engine);
  if (auto listening = server.listen(""); !listening) {
    std::fprintf(stderr, "%s\n", listening.error().message.c_str());
    return 1;
  }
  std::jthread serverTask([&] { server.run(); });
  std::atomic<std::uint64_t> answered{0}, failed{0};
  std::jthread client([&](std::stop_token stop) {
    callApi(server.boundPort(), stop, answered, failed);
  });

  std::printf("soak: %.0f simulated minutes at %.0fx (%.1f wall minutes), %d keys, %d "
              "connections per snapshot, %d log lines per simulated second\n",
              minutes, speed, minutes / speed, kKeys, kConnections, kLinesPerSimulatedSecond);
  std::printf("%8s %8s %8s %10s %12s %10s\n", "sim min", "RSS MB", "own MB", "polls",
              "log lines", "requests");
  // The agent's own pages (RssAnon) judge the trend: RSS also holds the store's shared index
  // and library pages, and a sample may fall inside a poll. Sampled every simulated minute; the
  // highest of the middle of the run is the reference for the highest of its end.
  const double startOwn = bench::readMemory().anon;
  double warmUpOwn = 0, middlePeak = 0, endPeak = 0, endRss = 0;
  for (int minute = 0; minute <= static_cast<int>(minutes); ++minute) {
    while (clock.simulatedMinutes() < minute) std::this_thread::sleep_for(50ms);
    const double own = bench::readMemory().anon;
    double rss = 0;
    FILE* status = std::fopen("/proc/self/status", "r");
    char line[256];
    while (status != nullptr && std::fgets(line, sizeof line, status)) {
      long kb = 0;
      if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1) rss = kb / 1024.0;
    }
    if (status != nullptr) std::fclose(status);
    const double share = minute / minutes;
    if (share >= kWarmUpShare && warmUpOwn == 0) warmUpOwn = own;
    if (share > kWarmUpShare && share <= (1 + kWarmUpShare) / 2) {
      middlePeak = std::max(middlePeak, own);
    }
    if (share > (1 + kWarmUpShare) / 2) endPeak = std::max(endPeak, own);
    endRss = rss;
    if (minute % 5 == 0 || minute == static_cast<int>(minutes)) {
      std::printf("%8d %8.1f %8.1f %10llu %12llu %10llu\n", minute, rss, own,
                  static_cast<unsigned long long>(counters->snapshots.load()),
                  static_cast<unsigned long long>(counters->lines.load()),
                  static_cast<unsigned long long>(answered.load()));
      std::fflush(stdout);
    }
  }
  client.request_stop();
  client.join();
  const bool flat = endPeak <= middlePeak + kFlatToleranceMb;
  // Every task did some work: a poll fetched a snapshot, the stream was read, calls answered.
  const bool worked = counters->snapshots > 0 && counters->lines > 0 && answered > 0;
  const bool passed = judgeFlatness ? flat && failed == 0 : worked && failed == 0;
  const char* verdict = judgeFlatness ? (passed ? "flat" : "NOT FLAT OR FAILING")
                                      : (passed ? "flatness not judged, no failure"
                                                : "FAILING OR IDLE (flatness not judged)");
  std::printf("own pages: start %.1f MB, after warm-up %.1f MB, highest in the middle of the run "
              "%.1f MB, highest at its end %.1f MB (RSS at the end %.1f MB); %llu polls, %llu log "
              "lines, %llu requests answered, %llu failed: %s\n",
              startOwn, warmUpOwn, middlePeak, endPeak, endRss,
              static_cast<unsigned long long>(counters->snapshots.load()),
              static_cast<unsigned long long>(counters->lines.load()),
              static_cast<unsigned long long>(answered.load()),
              static_cast<unsigned long long>(failed.load()), verdict);
  std::fflush(stdout);
  ::kill(controller, SIGKILL);
  ::waitpid(controller, nullptr, 0);
  std::filesystem::remove_all(dir);
  // The agent's tasks are never joined, as in the agent itself.
  std::_Exit(passed ? 0 : 1);
}
