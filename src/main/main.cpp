// tarvo-agent: start-up, the server task, and shutdown on SIGINT or SIGTERM.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <thread>

#include "api/engine.h"
#include "api/http_server.h"
#include "api/routes.h"
#include "common/logging.h"
#include "main/agent.h"
#include "main/tasks.h"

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

  tarvo::Engine engine(agent.config, &agent.counters.api);
  tarvo::setupPublicRoutes(engine.router(), agent);
  tarvo::startEarlyTasks(agent);
  tarvo::setupAPIRoutes(engine.router(), agent);
  tarvo::startBackgroundTasks(agent);

  tarvo::HttpServer server(engine);
  std::jthread serverTask([&] {
    logBanner(*agent.config.load());
    auto listening = server.listen(agent.config.load()->Server.Port);
    if (!listening) {
      tarvo::logLine("Failed to start server:" + listening.error().message);
      exitNow(1);
    }
    server.run();
  });

  int received = 0;
  sigwait(&stopSignals, &received);
  tarvo::logLine("Shutting down TARVO Agent...");
  agent.store->close();
  exitNow(0);
}
