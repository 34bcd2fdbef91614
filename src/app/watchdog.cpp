/*
 * Turns periodic health checks into systemd watchdog pings. startServiceWatchdog derives the
 * timings, binds both probes to the agent and the port and starts a thread. There runWatchdog
 * waits on the ticker, runs the probes in turn and pings only on success. Probe failures travel as
 * Error values, whose text ends up in the log line.
 */
#include "app/watchdog.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "common/logging.h"

namespace tarvo {
namespace {

Result<void> runProbes(const WatchdogProbes& probes) {
  // The first failure returns at once, so the store is not tried while the API is failing.
  if (auto server = probes.server(); !server) {
    return std::unexpected(Error{"API not answering: " + server.error().message});
  }
  if (auto store = probes.store(); !store) {
    return std::unexpected(Error{"database not answering: " + store.error().message});
  }
  return {};
}

}  // namespace

void runWatchdog(Ticker& ticker, const WatchdogProbes& probes, const ServiceNotifier& notify,
                 std::stop_token stop) {
  // Carries the last outcome from tick to tick. If the store fails on one tick and the API on the
  // next, only the store's message is logged.
  bool failing = false;
  while (ticker.wait(stop)) {
    auto healthy = runProbes(probes);
    if (healthy) {
      if (failing) logLine("Watchdog: agent answering again, pinging systemd");
      failing = false;
      notify("WATCHDOG=1");
    } else if (!failing) {
      failing = true;
      logLine("Watchdog: " + healthy.error().message + ", not pinging systemd");
    }
  }
}

HttpRequest serverProbeRequest(unsigned short port, std::chrono::milliseconds timeout,
                               const PemIdentity* tls) {
  HttpRequest request;
  request.url =
      (tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port) + "/check";
  if (tls) {
    request.verifyServer = false;
    request.clientCertificate = tls->certificate;
    request.clientKey = tls->privateKey;
  }
  request.timeout = timeout;
  request.bodyLimit = 4096;
  request.truncateBody = true;
  return request;
}

Result<void> probeServer(unsigned short port, std::chrono::milliseconds timeout,
                         const PemIdentity* tls) {
  auto answer = httpFetch(serverProbeRequest(port, timeout, tls));
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200) {
    return std::unexpected(Error{"GET /check answered " + std::to_string(answer->status)});
  }
  return {};
}

Result<void> probeStore(Store& store) { return store.probe(); }

std::jthread startServiceWatchdog(Agent& agent, const Clock& clock, unsigned short port,
                                  std::chrono::microseconds interval, ServiceNotifier notify,
                                  std::shared_ptr<const ServerTls> tls) {
  using namespace std::chrono;
  // An interval of 10 s gives a tick every 5 s and 2.5 s for the HTTP probe; at 30 s the quarter,
  // 7.5 s, is cut to 5 s.
  const auto period = interval / 2;
  const auto probeLimit =
      std::clamp(duration_cast<milliseconds>(interval / 4), milliseconds(200), milliseconds(5000));
  logf("Starting service watchdog (ping every {}s)...",
       std::max<long long>(1, duration_cast<seconds>(period).count()));
  auto ticker = std::make_shared<PeriodicTicker>(clock, period);
  WatchdogProbes probes{
      .server =
          [port, probeLimit, tls] {
            // The captured shared pointer keeps the identity alive for as long as the thread can
            // probe.
            return probeServer(port, probeLimit, tls ? &tls->probeIdentity() : nullptr);
          },
      .store = [&agent] { return probeStore(*agent.store); },
  };
  // The agent and the clock are held by reference, so both must outlive this thread.
  return std::jthread([ticker, probes = std::move(probes), notify = std::move(notify)](
                          std::stop_token stop) { runWatchdog(*ticker, probes, notify, stop); });
}

}  // namespace tarvo
