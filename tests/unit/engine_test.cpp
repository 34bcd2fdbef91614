// The request pipeline's decisions from the head alone: the allow-list, then the bearer token.
#include "api/engine.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvo {
namespace {

// One header check. The token is the configured one, and authorization is the whole header value,
// scheme included. Both are std::string so that they can carry a NUL byte.
struct TokenCase {
  // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
  // or underscores.
  const char* name;
  std::string token;
  std::string authorization;
  bool accepted;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// TokenCase. Without it a failure would print the struct as raw bytes.
void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

class BearerTokenTest : public testing::TestWithParam<TokenCase> {};

TEST_P(BearerTokenTest, AcceptsExactlyTheConfiguredToken) {
  const TokenCase& c = GetParam();
  EXPECT_EQ(bearerTokenMatches(c.token, c.authorization), c.accepted);
}

// The scheme matches in any case and needs at least one space after it; everything after those
// spaces must equal the token byte for byte. "Bearer   s3cret-Token" thus offers s3cret-Token,
// while a trailing space makes the offer one byte too long. The last case gives its lengths, 3 and
// 10, because a plain literal would end at the NUL; its tokens differ only after that byte, which
// a C string comparison would miss.
const TokenCase kTokenCases[] = {
    {"NoTokenConfiguredAcceptsAnything", "", "", true},
    {"NoTokenConfiguredIgnoresTheHeader", "", "Bearer x", true},
    {"RightToken", "s3cret-Token", "Bearer s3cret-Token", true},
    {"SchemeInAnyCase", "s3cret-Token", "bEARER s3cret-Token", true},
    {"SeveralSpacesAfterTheScheme", "s3cret-Token", "Bearer   s3cret-Token", true},
    {"Missing", "s3cret-Token", "", false},
    {"SchemeAlone", "s3cret-Token", "Bearer", false},
    {"SchemeAndSpaceAlone", "s3cret-Token", "Bearer ", false},
    {"WrongToken", "s3cret-Token", "Bearer s3cret-Tokem", false},
    {"TokenInAnotherCase", "s3cret-Token", "Bearer S3CRET-TOKEN", false},
    {"Prefix", "s3cret-Token", "Bearer s3cret", false},
    {"LongerByOne", "s3cret-Token", "Bearer s3cret-Token2", false},
    {"TrailingSpaceIsPartOfTheOffer", "s3cret-Token", "Bearer s3cret-Token ", false},
    {"OtherScheme", "s3cret-Token", "Basic s3cret-Token", false},
    {"TokenWithoutScheme", "s3cret-Token", "s3cret-Token", false},
    {"SchemeGluedToToken", "s3cret-Token", "Bearers3cret-Token", false},
    {"TabIsNoSeparator", "s3cret-Token", "Bearer\ts3cret-Token", false},
    {"TokenWithSpacesInside", "two words", "Bearer two words", true},
    {"NulInsideIsCompared", std::string("a\0b", 3), std::string("Bearer a\0c", 10), false},
};

INSTANTIATE_TEST_SUITE_P(Cases, BearerTokenTest, testing::ValuesIn(kTokenCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Holds an engine with three routes and asks it for decisions directly, with no server or socket.
// Tests call configure first and then decide.
class EngineDecisionTest : public testing::Test {
 protected:
  EngineDecisionTest() : config_(Config{}), engine_(config_) {
    // The two trailing flags open this route to unlisted clients without a token. The other routes
    // leave them out and so pass through both checks.
    engine_.router().add({"GET", "/check", ok, true, true});
    engine_.router().add({"GET", "/api/health", ok});
    engine_.router().add({"DELETE", "/api/users/:uuid", ok});
  }

  static Response ok(const Request&) { return Response::text(200, "ok"); }

  // Starts from a fresh Config, so nothing carries over from an earlier call. An empty token turns
  // the bearer check off.
  void configure(std::vector<std::string> whitelist, std::string token) {
    Config config;
    config.Server.WhitelistIPs = std::move(whitelist);
    config.Server.APIToken = std::move(token);
    // The engine already exists at this point and must pick up the published settings without
    // being rebuilt.
    config_.publish(config);
  }

  // The status decided from the head, or 0 when the route's handler is to run.
  int decide(std::string_view method, std::string_view path, std::string_view client,
             std::string_view authorization = {}) {
    auto decision = engine_.decide(method, path, "", client, authorization);
    // Zero is no HTTP status, so it cannot be mistaken for an answer.
    return decision.answer ? decision.answer->status : 0;
  }

  // Members are initialised in the order of declaration, and the engine is built from this one, so
  // it must stay first.
  ConfigSnapshot config_;
  Engine engine_;
};

TEST_F(EngineDecisionTest, TheAllowListComesFirstThenTheTokenThenTheRoute) {
  configure({"10.0.0.1"}, "tok");
  const std::string good = "Bearer tok";
  struct Case {
    const char* method;
    const char* path;
    const char* client;
    std::string authorization;
    int status;  // 0: the handler runs
  } cases[] = {
      {"GET", "/check", "10.0.0.9", "", 0},           // public: neither list nor token
      {"GET", "/api/health/", "10.0.0.9", "", 301},   // redirects come before every layer
      {"GET", "/api/health", "10.0.0.9", good, 403},  // unlisted: the token does not help
      {"GET", "/api/health", "10.0.0.9", "", 403},    // unlisted: 403, not 401
      {"GET", "/api/health", "10.0.0.1", "", 401},
      {"GET", "/api/health", "10.0.0.1", "Bearer wrong", 401},
      {"GET", "/api/health", "10.0.0.1", good, 0},
      {"DELETE", "/api/users/k1", "10.0.0.1", good, 0},
      {"HEAD", "/check", "10.0.0.1", "", 401},   // /check is public for GET only
      {"GET", "/nothing", "10.0.0.1", "", 401},  // no route shows before the token
      {"GET", "/nothing", "10.0.0.1", good, 404},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide(c.method, c.path, c.client, c.authorization), c.status)
        << c.method << " " << c.path << " from " << c.client << " with '" << c.authorization << "'";
  }
}

TEST_F(EngineDecisionTest, TheRefusalIsEmptyAndNamesTheBearerScheme) {
  configure({"10.0.0.1"}, "tok");
  auto decision = engine_.decide("DELETE", "/api/users/k1", "", "10.0.0.1", "");
  ASSERT_TRUE(decision.answer);
  EXPECT_EQ(decision.answer->status, 401);
  EXPECT_EQ(decision.answer->body, "");
  EXPECT_EQ(decision.answer->contentType, "");
  using Header = std::pair<std::string, std::string>;
  // The whole list is compared, so any additional header on the refusal fails the test.
  EXPECT_EQ(decision.answer->headers, (std::vector<Header>{{"WWW-Authenticate", "Bearer"}}));
  ASSERT_NE(decision.route, nullptr);  // counted under the route it refused
  // The route carries its pattern, not the requested path, so refusals for k1 and for other users
  // count under one name.
  EXPECT_EQ(decision.route->pattern, "/api/users/:uuid");
}

TEST_F(EngineDecisionTest, WithoutATokenNothingChanges) {
  configure({"10.0.0.1"}, "");
  EXPECT_EQ(decide("GET", "/api/health", "10.0.0.1"), 0);
  EXPECT_EQ(decide("GET", "/api/health", "10.0.0.1", "Bearer anything"), 0);
  EXPECT_EQ(decide("GET", "/nothing", "10.0.0.1"), 404);
  EXPECT_EQ(decide("GET", "/api/health", "10.0.0.2"), 403);
}

}  // namespace
}  // namespace tarvo
