// The log stream end to end: a fast fake controller streams realistic sing-box 1.11 lines over
// the loopback socket and the agent reads them (libcurl, line split, JSON decode,
// processLogEntry) until the stream ends. Prints lines per second against the target.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>

#include "fake_controller.h"
#include "logstream/reader.h"

namespace {

using namespace tarvo;

constexpr double kTargetLinesPerSecond = 1'000'000;
constexpr int kConnectionsPerBlock = 10'000;
constexpr int kRepeats = 40;

std::string jsonLine(std::string_view level, const std::string& payload) {
  return "{\"type\":\"" + std::string(level) + "\",\"payload\":\"" + payload + "\"}\n";
}

// One block of lines for 10,000 connections, interleaved the way a busy node logs them: each
// connection's inbound, user, outbound and close lines, a few errors and lines without a number.
bench::ControllerAnswers makeStream(int& linesPerBlock) {
  std::mt19937 random(42);
  std::vector<std::vector<std::string>> perConnection;
  perConnection.reserve(kConnectionsPerBlock);
  const char* hosts[] = {"www.example.com", "rr3---sn-abc.googlevideo.com", "i.ytimg.com",
                         "api.example.net", "cdn.example.org"};
  for (int i = 0; i < kConnectionsPerBlock; ++i) {
    const std::string id = std::to_string(random());
    const std::string source = "10." + std::to_string(i / 65536 % 256) + "." +
                               std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
    const std::string port = std::to_string(30000 + i % 30000);
    const std::string host = hosts[i % 5];
    const std::string user = "router" + std::to_string(i % 2000);
    std::vector<std::string> lines = {
        jsonLine("info", "[" + id + " 0ms] inbound/vless[0]: inbound connection from " + source +
                             ":" + port),
        jsonLine("info", "[" + id + " 41ms] inbound/vless[0]: [" + user +
                             "] inbound connection to " + host + ":443"),
        jsonLine("info", "[" + id + " 43ms] outbound/direct[direct]: outbound connection to " +
                             host + ":443"),
    };
    if (i % 10 == 0) {
      lines.push_back(jsonLine("error", "[" + id + " 3ms] inbound/vless[0]: process connection from " +
                                            source + ":" + port + ": EOF"));
    } else {
      lines.push_back(jsonLine("info", "[" + id + " 1m12s] connection: connection upload closed"));
      lines.push_back(
          jsonLine("info", "[" + id + " 1m13s] connection: connection download closed"));
    }
    perConnection.push_back(std::move(lines));
  }
  // Interleave: walk the connections round-robin so many are open at once.
  std::string block;
  linesPerBlock = 0;
  for (std::size_t step = 0;; ++step) {
    bool any = false;
    for (auto& lines : perConnection) {
      if (step < lines.size()) {
        block += lines[step];
        ++linesPerBlock;
        any = true;
      }
    }
    if (step % 2 == 0) {
      block += jsonLine("warn", "router: dns: exchange failed for example.invalid: timeout");
      ++linesPerBlock;
    }
    if (!any) break;
  }
  bench::ControllerAnswers answers;
  for (std::size_t at = 0; at < block.size(); at += 64 * 1024) {
    answers.logs.push_back(block.substr(at, 64 * 1024));
  }
  answers.logRepeats = kRepeats;
  return answers;
}

}  // namespace

int main() {
  int linesPerBlock = 0;
  // Counted in the parent the same way as in the child (same seed).
  (void)makeStream(linesPerBlock);
  bench::FakeControllerProcess controller([] {
    int unused = 0;
    return makeStream(unused);
  });

  const auto dir = std::filesystem::temp_directory_path() /
                   ("tarvo-logstream-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto opened = bench::openAgent((dir / "agent.db").string(), controller.url());
  Agent& agent = *opened;

  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  LogStreamReader reader;
  auto read = readLogStream(agent, reader, systemClock());
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  getrusage(RUSAGE_SELF, &after);
  std::filesystem::remove_all(dir);
  if (!read) {
    std::fprintf(stderr, "stream failed: %s\n", read.error().message.c_str());
    return 1;
  }
  auto cpu = [](const rusage& r) {
    return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
  };
  const double lines = static_cast<double>(linesPerBlock) * kRepeats;
  const double cpuSeconds = cpu(after) - cpu(before);
  const auto memory = bench::readMemory();
  std::printf("log stream: %.0f lines in %.3f s wall, %.3f s agent CPU\n", lines, seconds,
              cpuSeconds);
  std::printf("  %.2f M lines/s wall, %.2f M lines/s per agent CPU second (target >= %.2f M)\n",
              lines / seconds / 1e6, lines / cpuSeconds / 1e6, kTargetLinesPerSecond / 1e6);
  std::printf("  entries left: %zu; peak RSS %.1f MB (own %.1f MB, files %.1f MB)\n",
              reader.size(), memory.peak, memory.anon, memory.file);
  std::printf("  %s\n", lines / seconds >= kTargetLinesPerSecond ? "target met" : "TARGET MISSED");
  return 0;
}
