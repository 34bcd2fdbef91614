#pragma once
// Method + path routing: literal segments beat ":param" segments, parameters are
// percent-decoded, and a path that differs from a route only by a trailing slash redirects.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/http_types.h"
#include "core/operator_metrics.h"

namespace tarvo {

struct ApiRoute {
  std::string method;
  std::string pattern;
  Handler handler;
  // Public routes run before the allow-list (only GET /check).
  bool isPublic = false;
  // Cheap handlers that never block run on the I/O thread; the rest go to the worker pool.
  bool inlineSafe = false;
  // Its place in the table, from 0 in the order of registration (set by RouteTable::add).
  std::size_t number = 0;
  // Where its answers count in the latency histogram (set by RouteTable::add).
  RouteClass latencyClass = RouteClass::Other;
};

class RouteTable {
 public:
  struct Matched {
    const ApiRoute* route;
    std::vector<std::pair<std::string, std::string>> params;
  };
  struct Redirect {
    int status;  // 301 for GET, 307 otherwise
    std::string location;
  };
  struct NotFound {};
  struct BadPath {};  // a malformed percent escape
  using Resolution = std::variant<Matched, Redirect, NotFound, BadPath>;

  RouteTable();
  ~RouteTable();
  RouteTable(const RouteTable&) = delete;
  RouteTable& operator=(const RouteTable&) = delete;

  void add(ApiRoute route);
  // Every route in the order of registration (route->number is its index).
  const std::vector<std::unique_ptr<ApiRoute>>& routes() const { return routes_; }
  // `query` is carried over into a redirect's location.
  Resolution resolve(std::string_view method, std::string_view path,
                     std::string_view query = {}) const;

 private:
  struct Node;
  const ApiRoute* match(const Node& root, const std::vector<std::string>& segments,
                        std::vector<std::pair<std::string, std::string>>& params) const;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> roots_;
  // Routes without parameters by method and pattern: a path that is one of them exactly is
  // answered without splitting and decoding it (what the tree would find, found sooner).
  std::map<std::string, std::map<std::string, const ApiRoute*, std::less<>>, std::less<>>
      literalRoutes_;
  std::vector<std::unique_ptr<ApiRoute>> routes_;
};

}  // namespace tarvo
