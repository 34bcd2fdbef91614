#pragma once
// The service watchdog: pings systemd only while the API and the store answer, so that a stuck
// agent stops pinging and systemd restarts it (WatchdogSec= with Restart=on-failure).
#include <chrono>
#include <functional>
#include <stop_token>
#include <string_view>
#include <thread>

#include "api/server_tls.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/http_client.h"
#include "core/agent.h"

namespace tarvo {

struct WatchdogProbes {
  std::function<Result<void>()> server;
  std::function<Result<void>()> store;
};
using ServiceNotifier = std::function<void(std::string_view state)>;

// Until the ticker stops: on each tick runs the probes, server first, and sends "WATCHDOG=1"
// only when both pass. The first failure of a run of failures is logged, and so is the
// recovery, never every tick.
void runWatchdog(Ticker& ticker, const WatchdogProbes& probes, const ServiceNotifier& notify,
                 std::stop_token stop);

// GET /check on the loopback address and `port`, answered 200 within `timeout`. With `tls`, over
// TLS, presenting that identity when the server asks for a client certificate.
Result<void> probeServer(unsigned short port, std::chrono::milliseconds timeout,
                         const PemIdentity* tls = nullptr);
// The request probeServer sends: what it asks of the client, its time limit among it.
HttpRequest serverProbeRequest(unsigned short port, std::chrono::milliseconds timeout,
                               const PemIdentity* tls = nullptr);
// A read of the schema: the pool leases a connection and SQLite answers.
Result<void> probeStore(Store& store);

// Starts the task on the live server's port, pinging every half of `interval` (what
// WatchdogSec= asked for), each probe given at most a quarter of it (between 0.2 s and 5 s).
// Logs "Starting service watchdog (ping every %ds)...". With `tls`, the API probe speaks TLS
// with the probe identity that the server trusts.
std::jthread startServiceWatchdog(Agent& agent, const Clock& clock, unsigned short port,
                                  std::chrono::microseconds interval, ServiceNotifier notify,
                                  std::shared_ptr<const ServerTls> tls = nullptr);

}  // namespace tarvo
