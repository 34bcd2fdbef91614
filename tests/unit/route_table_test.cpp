/*
 * Exercises route lookup and the request accessors without a server. The fixture registers nine
 * routes, and resolve() flattens the lookup's variant result into one string, so a match, a
 * redirect, a bad path and a miss can sit side by side in one table of cases. Lookups here stop at
 * the matched route and never run its handler.
 */
#include "api/route_table.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

// Captures the name by value, so the handler stays valid after the argument is gone.
Handler named(std::string name) {
  return [name](const Request&) { return Response::text(200, name); };
}

class RouteTableTest : public testing::Test {
 protected:
  void SetUp() override {
    // Parameter routes first: a literal must still win whatever the order of registration.
    add("GET", "/api/stats/:uuid");
    add("GET", "/api/stats/domains/:uuid");
    add("GET", "/api/stats/server");
    add("GET", "/api/stats/domains/top");
    add("POST", "/api/stats/push");
    add("GET", "/api/users");
    add("POST", "/api/users");
    add("DELETE", "/api/users/:uuid");
    add("PUT", "/api/users/batch");
  }

  void add(std::string method, std::string pattern) {
    router.add({method, pattern, named(method + " " + pattern)});
  }

  // The pattern that serves the request, with its parameter, or a description of the outcome.
  std::string resolve(std::string_view method, std::string_view path, std::string_view query = {}) {
    auto result = router.resolve(method, path, query);
    if (auto* matched = std::get_if<RouteTable::Matched>(&result)) {
      std::string text = matched->route->pattern;
      // Parameters follow the pattern as " name=value", already decoded: "/api/stats/abc" gives
      // "/api/stats/:uuid uuid=abc".
      for (auto& [name, value] : matched->params) text += " " + name + "=" + value;
      return text;
    }
    if (auto* redirect = std::get_if<RouteTable::Redirect>(&result)) {
      return std::to_string(redirect->status) + " -> " + redirect->location;
    }
    if (std::holds_alternative<RouteTable::BadPath>(result)) return "bad path";
    return "not found";
  }

  RouteTable router;
};

TEST_F(RouteTableTest, ResolvesEachRequestToTheRightRoute) {
  struct Case {
    std::string_view method, path, query, expected;
  };
  // A literal wins only for a method it is registered under: GET "/api/stats/push" falls to
  // ":uuid" because that literal exists for POST alone. "%2F" is decoded after the path is split,
  // so "a%2Fb%20c" stays one segment. A trailing slash redirects when the same method has the
  // slashless route, with 301 for GET and 307 for the others, which makes clients repeat the
  // method and body; DELETE "/api/users/" has no such route and is not found.
  const Case cases[] = {
      {"GET", "/api/stats/server", "", "/api/stats/server"},
      {"GET", "/api/stats/abc", "", "/api/stats/:uuid uuid=abc"},
      {"GET", "/api/stats/push", "", "/api/stats/:uuid uuid=push"},
      {"GET", "/api/stats/domains/top", "", "/api/stats/domains/top"},
      {"GET", "/api/stats/domains/k1", "", "/api/stats/domains/:uuid uuid=k1"},
      {"DELETE", "/api/users/a%2Fb%20c", "", "/api/users/:uuid uuid=a/b c"},
      {"PUT", "/api/users/batch", "", "/api/users/batch"},
      {"DELETE", "/api/users/batch", "", "/api/users/:uuid uuid=batch"},
      // A parameter never matches an empty segment.
      {"DELETE", "/api/users/", "", "not found"},
      {"GET", "/api/nothing", "", "not found"},
      {"PATCH", "/api/users", "", "not found"},
      {"GET", "/api/stats/server/x", "", "not found"},
      {"GET", "/api/users/", "", "301 -> /api/users"},
      {"GET", "/api/users/", "a=1", "301 -> /api/users?a=1"},
      {"POST", "/api/users/", "", "307 -> /api/users"},
      {"PUT", "/api/users/batch/", "", "307 -> /api/users/batch"},
      {"GET", "/api/stats/server/", "", "301 -> /api/stats/server"},
      // Escaped, a literal route's path still finds it.
      {"GET", "/api/stats/%73erver", "", "/api/stats/server"},
      {"GET", "/api/stats/%zz", "", "bad path"},
      {"GET", "/api/stats/%4", "", "bad path"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve(c.method, c.path, c.query), c.expected) << c.method << " " << c.path;
  }
}

TEST_F(RouteTableTest, RejectsAConflictingRegistration) {
  // An exact duplicate of method and pattern. The next one instead names the parameter "id" where
  // a registered GET route has "uuid" in the same position.
  EXPECT_THROW(add("GET", "/api/users"), std::logic_error);
  EXPECT_THROW(add("GET", "/api/stats/:id/x"), std::logic_error);
}

TEST(RequestTest, ReadsQueryParametersAndHeaders) {
  Request request;
  request.query = "period=24h&name=a%20b+c&flag&empty=";
  request.headers = {{"Content-Type", "application/json"}};
  // "%20" and "+" both decode to a space. A bare "flag" and "empty=" read as an empty string,
  // which callers can tell from the nullopt of an absent parameter. Header names match whatever
  // their case.
  EXPECT_EQ(request.queryParam("period"), "24h");
  EXPECT_EQ(request.queryParam("name"), "a b c");
  EXPECT_EQ(request.queryParam("flag"), "");
  EXPECT_EQ(request.queryParam("empty"), "");
  EXPECT_EQ(request.queryParam("missing"), std::nullopt);
  EXPECT_EQ(request.header("content-type"), "application/json");
  EXPECT_EQ(request.header("accept"), std::nullopt);
}

}  // namespace
}  // namespace tarvo
