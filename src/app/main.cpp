// tarvo-agent: start-up, the server task, and shutdown on SIGINT or SIGTERM.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <thread>

#include "api/engine.h"
#include "api/http_server.h"
#include "api/routes.h"
#include "app/service_notify.h"
#include "app/tasks.h"
#include "app/watchdog.h"
#include "common/logging.h"
#include "core/agent.h"
#include "core/version.h"

namespace {

[[noreturn]] void exitNow(int status) {
  tarvo::flushLog();
  // Background tasks are never joined: leave without running destructors under their feet.
  std::_Exit(status);
}

void logBanner(const tarvo::Config& config) {
  tarvo::logf("Starting TARVO Agent v{} on port {}", tarvo::kVersion, config.Server.Port);
  tarvo::logf("Domain: {}", config.SingBox.Domain);
  const auto& singbox = config.SingBox;
  if (singbox.IsDonor && singbox.Donor) {
    tarvo::logf("Running in CASCADE mode -> {}:{} (domain: {})", singbox.Donor->IP,
                singbox.Donor->Port, singbox.Donor->Domain);
  } else {
    tarvo::logLine("Running in EXIT mode (direct)");
  }
}

}  // namespace

int main() {
  // Requests are read on the I/O threads and answered on the workers: with glibc's default of
  // one arena per thread, the large key listings leave hundreds of MB behind. Two arenas keep
  // memory bounded at no measurable cost in speed.
  mallopt(M_ARENA_MAX, 2);
  // Blocks of 1 MiB and more (the 10 MB sing-box document at 100k keys) are mapped and handed
  // back when freed. Left to itself glibc raises this threshold after the first such free, and
  // each arena then keeps a document's worth of freed heap for good.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);

  // Signals are taken by sigwait below; every thread started later inherits this mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  tarvo::Paths paths;
  auto config = tarvo::loadConfig(paths.configFile);
  if (!config) {
    tarvo::logLine("Failed to load config:" + config.error().message);
    exitNow(1);
  }
  auto store = tarvo::initDatabase(config->Database.Path);
  if (!store) {
    tarvo::logLine("Failed to init database:" + store.error().message);
    exitNow(1);
  }
  tarvo::Agent agent(std::move(paths), std::move(*config), std::move(*store));
  tarvo::Services services(agent);

  tarvo::Engine engine(agent.config, &agent.counters.api, &agent.operatorMetrics);
  tarvo::setupPublicRoutes(engine.router(), agent);
  tarvo::startEarlyTasks(agent, services);
  tarvo::setupAPIRoutes(engine.router(), agent, services.logStream);
  tarvo::startBackgroundTasks(agent, services);

  tarvo::HttpServer server(engine);
  std::jthread serverTask([&] {
    logBanner(*agent.config.load());
    auto listening = server.listen(agent.config.load()->Server.Port);
    if (!listening) {
      tarvo::logLine("Failed to start server:" + listening.error().message);
      exitNow(1);
    }
    // Under systemd (Type=notify): started once the API listens, and watched from then on.
    // Anywhere else the notification goes nowhere and no watchdog task starts.
    std::jthread watchdogTask;
    if (tarvo::notifyServiceManager("READY=1")) {
      if (auto interval = tarvo::serviceWatchdogInterval()) {
        watchdogTask = tarvo::startServiceWatchdog(
            agent, *agent.clock, server.boundPort(), *interval,
            [](std::string_view state) { tarvo::notifyServiceManager(state); });
      }
    }
    server.run();
  });

  int received = 0;
  sigwait(&stopSignals, &received);
  tarvo::logLine("Shutting down TARVO Agent...");
  agent.store->close();
  exitNow(0);
}
