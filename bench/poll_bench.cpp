// One poll of a large node: 100,000 active keys, 10,000 log stream entries and a /connections
// snapshot of 50,000 connections (45,000 from addresses the stream names, 5,000 it does not),
// served by a fake controller process over the loopback socket. Times two polls (every
// connection new; every counter grown), each including its traffic rows and router updates,
// and prints the agent's peak RSS, against the targets.
#include <sys/wait.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>

#include "common/json_writer.h"
#include "fake_controller.h"
#include "stats/poller.h"

namespace {

using namespace tarvo;

constexpr int kKeys = 100'000;
// A tenth of kKeys, so that key i * 10 exists for each entry i: the last one, 9,999, names key
// 99,990.
constexpr int kStreamEntries = 10'000;
constexpr int kConnections = 50'000;
constexpr double kTargetSeconds = 0.3;
constexpr double kTargetPeakMb = 40;

// Spreads the number over the last three octets, so different entries get different addresses:
// 9,999 is 39 * 256 + 15 and gives 10.0.39.15.
std::string sourceOf(int entry) {
  return "10." + std::to_string(entry / 65536) + "." + std::to_string(entry / 256 % 256) + "." +
         std::to_string(entry % 256);
}

// CPU time of this process (the agent's side; the controller is another process).
double cpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The users table and the stream entries both take their names from here; they have to agree for
// an entry to lead to a stored key.
std::string routerNameOf(int key) { return "router" + std::to_string(key); }

// The snapshot as sing-box 1.11 writes it; `grown` adds bytes to every counter.
std::string snapshot(std::int64_t grown) {
  JsonWriter json;
  // 50,000 * 420 = 21,000,000 bytes asked for at once, so the text need not regrow as it is built.
  json.reserve(kConnections * 420);
  json.beginObject().key("connections").beginArray();
  const char* hosts[] = {"www.example.com", "rr3---sn-abc.googlevideo.com", "i.ytimg.com",
                         "api.example.net", "cdn.example.org"};
  for (int i = 0; i < kConnections; ++i) {
    // Nine in ten connections use an address the stream knows. Connection 10,018 gets
    // sourceOf(18), while 10,019 ends in 9 and gets 192.168.7.19. As 10,000 is a multiple of ten,
    // entries ending in 9 are never referred to, and the other 9,000 have five connections each.
    const bool placed = i % 10 != 9;
    const std::string source = placed ? sourceOf(i % kStreamEntries) : "192.168.7." + std::to_string(i % 250);
    char id[40];
    // The id depends on `i` alone, so both snapshots list the same connections and the second poll
    // finds grown counters, not new ids. The largest product, 49,999 * 7,919, still fits an int.
    std::snprintf(id, sizeof id, "%08x-9b2d-4a51-8c1e-%012x", i, i * 7919);
    // With `grown` at 700, each download rises by 2,100 bytes and each upload by 700.
    json.beginObject()
        .key("chains").beginArray().string("direct").endArray()
        .member("download", std::int64_t{40000} + i + grown * 3)
        .member("id", std::string_view(id))
        .key("metadata").beginObject()
        .member("destinationIP", "")
        .member("destinationPort", "443")
        .member("dnsMode", "normal")
        .member("host", hosts[i % 5])
        .member("network", "tcp")
        .member("processPath", "")
        .member("sourceIP", source)
        .member("sourcePort", std::to_string(30000 + i % 30000))
        .member("type", "vless/vless-in")
        .endObject()
        .member("rule", "final")
        .member("rulePayload", "")
        .member("start", "2025-01-15T10:20:30.123456789Z")
        .member("upload", std::int64_t{1500} + grown)
        .endObject();
  }
  json.endArray().member("downloadTotal", 0).member("memory", 25165824).member("uploadTotal", 0);
  json.endObject();
  return json.take();
}

// The key table and routers, written by a child so the agent's memory starts clean.
void createStore(const std::string& path) {
  const pid_t child = ::fork();
  if (child == 0) {
    auto store = initDatabase(path);
    // _exit skips the exit handlers and stdio buffers inherited from the parent, and the status 1
    // tells the parent that setup failed.
    if (!store) ::_exit(1);
    auto connection = (*store)->acquire();
    (void)connection->exec("BEGIN");
    // Both statements are prepared once and then reset and bound again for each key, inside one
    // transaction, which spares a commit per row.
    auto key = connection->prepare(
        "INSERT INTO users (uuid, router_name, router_id, email) VALUES (?, ?, ?, ?)");
    auto router = connection->prepare("INSERT INTO routers (id, name) VALUES (?, ?)");
    for (int i = 0; i < kKeys; ++i) {
      char uuid[40];
      std::snprintf(uuid, sizeof uuid, "%08x-1b2c-4d5e-8f90-%012x", i, i * 7919);
      // The same id goes into users.router_id and routers.id, which ties each key to its router.
      const std::string id = "r" + std::to_string(i);
      (void)key->reset();
      (void)key->bind(1, std::string_view(uuid))
          .bind(2, routerNameOf(i))
          .bind(3, id)
          .bind(4, "user" + std::to_string(i) + "@example.com")
          .run();
      (void)router->reset();
      (void)router->bind(1, id).bind(2, "Router " + std::to_string(i)).run();
    }
    (void)connection->exec("COMMIT");
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child ended by a signal has no exit code, so WIFEXITED is asked before WEXITSTATUS.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("setup failed");
}

}  // namespace

int main() {
  // Both snapshots are built in the forked child, and the constructor waits for them, so the first
  // timed poll does not include that work.
  bench::FakeControllerProcess controller([] {
    bench::ControllerAnswers answers;
    // Handed out in the order of the requests: the first poll reads the first body, the second
    // poll the grown one. Another /connections request before the loop would shift the pair.
    answers.connections = {snapshot(0), snapshot(700)};
    return answers;
  });
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tarvo-poll-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Has to finish before openAgent, which opens the database this fills.
  createStore((dir / "agent.db").string());

  auto opened = bench::openAgent((dir / "agent.db").string(), controller.url());
  Agent& agent = *opened;
  LogStreamReader stream;
  Poller poller(agent, stream);
  // Taken with the store open but before the stream entries exist, so their memory is not in this
  // figure.
  const auto before = bench::readMemory();
  {
    const TimePoint now = nowTime();
    // The entries are set directly, without reading a log stream, so the polls are timed without
    // that work.
    for (int i = 0; i < kStreamEntries; ++i) {
      // The address equals the sourceIP the snapshot gives its matching connections, and i * 10
      // picks a key that was stored. The `u` keeps the sum unsigned; 3,000,009,999 is above the
      // range of a 32-bit int.
      stream.setEntry(std::to_string(3000000000u + i),
                      ConnectionInfo{routerNameOf(i * 10), sourceOf(i), now});
    }
  }

  bool met = true;
  const char* names[] = {"every connection new", "every counter grown"};
  for (const char* name : names) {
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = cpuSeconds();
    collectClashStats(poller, systemClock());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpuSeconds() - cpuStart;
    // Asked after both timers have been read, so the query does not count towards the poll.
    auto rows = agent.store->queryInt("SELECT MAX(id) FROM traffic");  // no scan
    std::printf("poll (%s): %.3f s wall, %.3f s agent CPU, %lld traffic rows so far, %zu cache "
                "entries (target <= %.1f s)\n",
                name, seconds, cpu, rows ? static_cast<long long>(*rows) : -1LL,
                poller.cacheSize(), kTargetSeconds);
    // Wall time decides, not CPU time, and one slow poll is enough to miss the target for the run.
    met = met && seconds <= kTargetSeconds;
  }
  // The peak is the highest since the process began, so it also covers opening the store and
  // filling the stream, not just the polls.
  const auto memory = bench::readMemory();
  std::printf("peak RSS %.1f MB (before the polls %.1f MB); after them own %.1f MB, shared "
              "libraries and files %.1f MB (target <= %.0f MB)\n",
              memory.peak, before.peak, memory.anon, memory.file, kTargetPeakMb);
  met = met && memory.peak <= kTargetPeakMb;
  std::printf("%s\n", met ? "targets met" : "TARGET MISSED");
  std::filesystem::remove_all(dir);
  return 0;
}
