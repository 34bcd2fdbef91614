/*
 * Keeps one tree of path segments per HTTP method and looks request paths up in it. add walks or
 * creates the nodes of a pattern, and also files patterns without parameters in literalRoutes_.
 * resolve tries that map first, then searches the tree with the decoded segments, then once more
 * with a trailing slash added or removed. Tree and map hold plain pointers into routes_, and
 * nothing here locks, so registration must be finished before other threads resolve.
 */
#include "api/route_table.h"

#include <functional>
#include <stdexcept>

#include "api/route_class.h"

namespace tarvo {

struct RouteTable::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> param;
  std::string paramName;
  // Null on a node that is only a step towards a longer pattern.
  const ApiRoute* route = nullptr;
};

namespace {

// "/a/b/" gives {"a", "b", ""}; "/" gives {""}.
std::vector<std::string_view> splitRaw(std::string_view path) {
  std::vector<std::string_view> parts;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    std::size_t slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

}  // namespace

RouteTable::RouteTable() = default;
RouteTable::~RouteTable() = default;

void RouteTable::add(ApiRoute route) {
  auto& root = roots_[route.method];
  if (!root) root = std::make_unique<Node>();
  Node* node = root.get();
  for (std::string_view segment : splitRaw(route.pattern)) {
    if (!segment.empty() && segment.front() == ':') {
      // Patterns of one method share the parameter child at a position, so they must name it
      // alike: "/a/:id" followed by "/a/:key/b" throws.
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->paramName = std::string(segment.substr(1));
      } else if (node->paramName != segment.substr(1)) {
        throw std::logic_error("conflicting parameter names at " + route.pattern);
      }
      node = node->param.get();
    } else {
      auto& child = node->literals[std::string(segment)];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
    }
  }
  if (node->route) throw std::logic_error("route registered twice: " + route.pattern);
  route.number = routes_.size();
  route.latencyClass = routeClassOf(route.pattern);
  // Worked out before the move below takes the pattern away.
  const bool literal = route.pattern.find(':') == std::string::npos;
  // Each route has its own allocation, so pointers to it hold when the vector grows.
  routes_.push_back(std::make_unique<ApiRoute>(std::move(route)));
  node->route = routes_.back().get();
  if (literal) literalRoutes_[node->route->method][node->route->pattern] = node->route;
}

const ApiRoute* RouteTable::match(const Node& root, const std::vector<std::string>& segments,
                                  std::vector<std::pair<std::string, std::string>>& params) const {
  // Depth-first with literals tried before the parameter, so a literal always wins.
  std::function<const ApiRoute*(const Node&, std::size_t)> walk = [&](const Node& node,
                                                                      std::size_t index) {
    if (index == segments.size()) return node.route;
    const std::string& segment = segments[index];
    // A literal that leads nowhere falls back to the parameter: GET "/api/stats/domains" finds a
    // "domains" node without a route, then matches "/api/stats/:uuid" with uuid "domains".
    if (auto it = node.literals.find(segment); it != node.literals.end()) {
      if (const ApiRoute* found = walk(*it->second, index + 1)) return found;
    }
    // An empty segment never fills a parameter, so "/api/users/" is not taken for a key with an
    // empty uuid and can redirect to "/api/users".
    if (node.param && !segment.empty()) {
      params.emplace_back(node.paramName, segment);
      if (const ApiRoute* found = walk(*node.param, index + 1)) return found;
      params.pop_back();
    }
    return static_cast<const ApiRoute*>(nullptr);
  };
  return walk(root, 0);
}

RouteTable::Resolution RouteTable::resolve(std::string_view method, std::string_view path,
                                           std::string_view query) const {
  auto root = roots_.find(method);
  if (root == roots_.end()) return NotFound{};
  if (auto literals = literalRoutes_.find(method); literals != literalRoutes_.end()) {
    if (auto exact = literals->second.find(path); exact != literals->second.end()) {
      return Matched{exact->second, {}};
    }
  }

  std::vector<std::string> segments;
  for (std::string_view raw : splitRaw(path)) {
    // Decoded after splitting, so an escaped slash stays inside its segment: "a%2Fb" is the single
    // segment "a/b".
    auto decoded = percentDecode(raw);
    if (!decoded) return BadPath{};
    segments.push_back(std::move(*decoded));
  }

  std::vector<std::pair<std::string, std::string>> params;
  if (const ApiRoute* route = match(*root->second, segments, params)) {
    return Matched{route, std::move(params)};
  }

  // A registered path with a trailing slash added or removed redirects to the registered one.
  std::string location;
  if (path.size() > 1 && path.back() == '/') {
    segments.pop_back();
    location = std::string(path.substr(0, path.size() - 1));
  } else {
    segments.emplace_back();
    location = std::string(path) + "/";
  }
  params.clear();
  if (!match(*root->second, segments, params)) return NotFound{};
  if (!query.empty()) location.append("?").append(query);
  // A 307 makes the client repeat the same method and body, while after a 301 it may turn a POST
  // into a GET.
  return Redirect{method == "GET" ? 301 : 307, std::move(location)};
}

}  // namespace tarvo
