#pragma once
// The request pipeline every connection runs: trailing-slash redirects, the recovery layer,
// the public /check, the IP allow-list, the bearer token when one is configured, then the
// route's handler or 404.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http_types.h"
#include "api/route_table.h"
#include "config/config.h"
#include "core/counters.h"
#include "core/operator_metrics.h"

namespace tarvo {

// True when `clientIp` equals one entry byte for byte: no ranges, names, trimming or case folding.
bool IPWhitelistMiddleware(const std::vector<std::string>& whitelist, std::string_view clientIp);

// True when no token is configured, or when `authorization` (the Authorization header's value)
// is "Bearer <token>" (scheme in any case) with exactly the configured token. The comparison
// takes the same time wherever the texts differ and whatever their lengths.
bool bearerTokenMatches(std::string_view token, std::string_view authorization);

class Engine {
 public:
  // Answers are counted into `counters`, their times and the time-limit closes into `metrics`,
  // when given.
  explicit Engine(const ConfigSnapshot& config, ApiRequestCounters* counters = nullptr,
                  OperatorMetrics* metrics = nullptr)
      : config_(config), counters_(counters), metrics_(metrics) {}

  RouteTable& router() { return router_; }

  // What the head alone decides: an answer to send at once (redirect, 403, 401, 404, 400), or
  // the route whose handler runs once the body has been read. A 403 or 401 names the route it
  // refused. `authorization` is the Authorization header's value (empty when absent or sent
  // more than once).
  struct Decision {
    std::optional<Response> answer;
    const ApiRoute* route = nullptr;
    std::vector<std::pair<std::string, std::string>> params;
  };
  Decision decide(std::string_view method, std::string_view path, std::string_view query,
                  std::string_view clientIp, std::string_view authorization = {}) const;

  // Runs the handler behind the recovery layer: an escaped exception is reported on stderr and
  // answered 500 with an empty body.
  Response run(const ApiRoute& route, const Request& request) const;

  // Counts one answer under its route; nullptr counts it with the requests that matched none.
  void count(const ApiRoute* route, int status) const {
    if (counters_ != nullptr) {
      counters_->count(route ? route->number : ApiRequestCounters::kMaxRoutes, status);
    }
  }
  // The time from the request's first byte until its answer was written, under the route's
  // class (nullptr: the requests that matched none).
  void observe(const ApiRoute* route, std::chrono::nanoseconds elapsed) const {
    if (metrics_ != nullptr) {
      metrics_->observeRequest(route ? route->latencyClass : RouteClass::Unmatched, elapsed);
    }
  }
  void countTimedOut(TimeLimit limit) const {
    if (metrics_ != nullptr) metrics_->countTimedOut(limit);
  }

 private:
  const ConfigSnapshot& config_;
  ApiRequestCounters* counters_;
  OperatorMetrics* metrics_;
  RouteTable router_;
};

}  // namespace tarvo
