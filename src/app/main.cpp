// tarvo-agent: start-up, the server task, shutdown on SIGINT or SIGTERM, and the API's TLS files
// re-read on SIGHUP.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "api/engine.h"
#include "api/http_server.h"
#include "api/routes.h"
#include "api/server_tls.h"
#include "app/service_notify.h"
#include "app/tasks.h"
#include "app/watchdog.h"
#include "common/logging.h"
#include "core/agent.h"
#include "core/version.h"
#include "database/store.h"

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

// Said once at start when any of the API's protections is on; never shows the token itself.
void logApiProtection(const tarvo::Config& config, const tarvo::ServerTls* tls) {
  std::string parts;
  auto add = [&parts](std::string_view part) {
    if (!parts.empty()) parts += ", ";
    parts += part;
  };
  if (tls) add("TLS (certificate valid until " + tls->notAfter() + ")");
  if (tls && tls->verifiesClients()) add("client certificates");
  if (!config.Server.APIToken.empty()) add("bearer token");
  if (!parts.empty()) tarvo::logLine("API protection: " + parts);
}

// Certificate renewal without a restart: new connections get the new files, open ones keep
// theirs. A failed read keeps the files in use.
void reloadTls(tarvo::ServerTls* tls) {
  if (!tls) {
    tarvo::logLine("Received SIGHUP: no API TLS files to reload");
    return;
  }
  if (auto reloaded = tls->reload(); !reloaded) {
    tarvo::logLine("Failed to reload API TLS files: " + reloaded.error().message +
                   "; keeping the ones in use");
    return;
  }
  tarvo::logLine("Reloaded API TLS files (certificate valid until " + tls->notAfter() + ")");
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
  tarvo::configureStoreLibrary();

  // Signals are taken by sigwait below; every thread started later inherits this mask.
  sigset_t handledSignals;
  sigemptyset(&handledSignals);
  sigaddset(&handledSignals, SIGINT);
  sigaddset(&handledSignals, SIGTERM);
  sigaddset(&handledSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &handledSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  tarvo::Paths paths;
  auto config = tarvo::loadConfig(paths.configFile);
  if (!config) {
    tarvo::logLine("Failed to load config:" + config.error().message);
    exitNow(1);
  }
  // The API's certificate files are part of the configuration: one that cannot be used stops
  // the start like a bad config.yaml, before the database is touched.
  std::shared_ptr<tarvo::ServerTls> tls;
  if (config->Server.tlsEnabled()) {
    auto loaded = tarvo::ServerTls::load(
        {config->Server.TLSCert, config->Server.TLSKey, config->Server.ClientCA});
    if (!loaded) {
      tarvo::logLine("Failed to load config:" + loaded.error().message);
      exitNow(1);
    }
    tls = std::move(*loaded);
  }
  // A first start after an upgrade may migrate a large store for minutes before the API listens:
  // systemd's start time-out is stretched in pieces while the work moves (a hung step still ends).
  tarvo::StoreOptions storeOptions;
  // Outside systemd the pieces go nowhere, which is nothing to report.
  storeOptions.progress.notify = [](std::chrono::microseconds within) {
    (void)tarvo::extendServiceStart(within);
  };
  auto store = tarvo::initDatabase(config->Database.Path, storeOptions);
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

  tarvo::ServerOptions serverOptions;
  serverOptions.tls = tls;
  tarvo::HttpServer server(engine, serverOptions);
  std::jthread serverTask([&] {
    logBanner(*agent.config.load());
    logApiProtection(*agent.config.load(), tls.get());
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
            [](std::string_view state) { tarvo::notifyServiceManager(state); }, tls);
      }
    }
    server.run();
  });

  for (;;) {
    int received = 0;
    sigwait(&handledSignals, &received);
    if (received != SIGHUP) break;
    reloadTls(tls.get());
  }
  tarvo::logLine("Shutting down TARVO Agent...");
  agent.store->close();
  exitNow(0);
}
