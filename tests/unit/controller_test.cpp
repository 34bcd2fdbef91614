/*
 * Decodes /connections answers from literal bodies first, then fetches them over HTTP from a
 * loopback server. Whole bodies go through decodeConnections; the limit cases drive
 * ConnectionsDecoder directly, where feed can fail early and finish gives the result. The fetch
 * tests add a handler, start the server and only then pass its url to visitConnections or
 * fetchConnections. Limit errors are compared by their exact message, so a change of wording in
 * the decoder has to be made here too.
 */
#include "controller/controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "loopback_server.h"
#include "test_support.h"

namespace tarvo {
namespace {

TEST(ConnectionsDecodeTest, ReadsTheMembersTheAgentUses) {
  // As sing-box 1.11 writes it: sorted keys, "=\u003e" in rule, extra members.
  const std::string body =
      R"({"connections":[{"chains":["direct"],"download":48213,"id":"5f0c2f7e","metadata":{"destinationIP":"","destinationPort":"443","dnsMode":"normal","host":"www.example.com","network":"tcp","processPath":"","sourceIP":"203.0.113.7","sourcePort":"52144","type":"vless/vless-in"},"rule":"domain=\u003edirect","rulePayload":"","start":"2025-01-15T10:20:30.123456789Z","upload":1571},null,{"id":"b","metadata":null,"chains":null,"upload":-3}],"downloadTotal":48213,"memory":25165824,"uploadTotal":1571})";
  auto decoded = decodeConnections(body);
  // Reading a result that holds an error is undefined behaviour, so the test has to stop here and
  // not merely record a failure.
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  // The null element keeps its place in the list, so the indexes below are the positions in the
  // body.
  ASSERT_EQ(decoded->Connections.size(), 3u);
  const auto& first = decoded->Connections[0];
  EXPECT_EQ(first.ID, "5f0c2f7e");
  EXPECT_EQ(first.Upload, 1571);
  EXPECT_EQ(first.Download, 48213);
  EXPECT_EQ(first.Metadata.Host, "www.example.com");
  EXPECT_EQ(first.Metadata.SourceIP, "203.0.113.7");
  EXPECT_EQ(decoded->Connections[1].ID, "");  // null element: a zero connection
  // Counters are signed and a negative one is kept as it came. The null metadata and chains of
  // this element count as absent.
  EXPECT_EQ(decoded->Connections[2].Upload, -3);
  EXPECT_EQ(decoded->DownloadTotal, 48213);
}

TEST(ConnectionsDecodeTest, AMemberOfTheWrongTypeIsAnError) {
  struct Case {
    std::string body;
    bool decodes;
  };
  const Case cases[] = {
      {R"({"connections":null})", true},
      {R"({})", true},
      {"null", true},
      {R"({"connections":[],"downloadTotal":null,"unknown":[{"deep":[[1.5]]}]})", true},
      {R"({"Connections":[{"ID":"x","Upload":1}]})", true},
      {R"({"connections":{}})", false},
      {R"({"connections":[1]})", false},
      {R"({"connections":[{"upload":1.5}]})", false},
      {R"({"connections":[{"upload":"1"}]})", false},
      {R"({"connections":[{"download":18446744073709551615}]})", false},
      {R"({"connections":[{"id":7}]})", false},
      {R"({"connections":[{"metadata":{"sourceIP":1}}]})", false},
      {R"({"connections":[{"metadata":[]}]})", false},
      {R"({"connections":[{"chains":[1]}]})", false},
      {R"({"uploadTotal":true})", false},
      {R"([])", false},
      {R"({"connections":[)", false},
      {"", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    auto decoded = decodeConnections(c.body);
    EXPECT_EQ(decoded.has_value(), c.decodes) << c.body;
  }
}

TEST(ConnectionsDecodeTest, AnAnswerPastItsLimitsIsRefused) {
  // Each refused case crosses one limit only. An id of 8 bytes passes and one of 9 fails; two
  // connections pass and a third fails, even when it is null. The last body has 18 bytes of JSON
  // and 490 spaces, 508 in all, so it fails on length alone.
  const ConnectionsLimits limits{.maxBytes = 500, .maxConnections = 2, .maxText = 8};
  struct Case {
    std::string body;
    std::string error;  // "" when it decodes
  };
  const Case cases[] = {
      {R"({"connections":[{"id":"12345678"},null]})", ""},
      {R"({"connections":[{"id":"1"},null,{"id":"3"}]})",
       "the answer holds more than 2 connections"},
      {R"({"connections":[{"id":"1"},{"id":"2"},null]})",
       "the answer holds more than 2 connections"},
      {R"({"connections":[{"id":"123456789"}]})", "member id is longer than 8 bytes"},
      {R"({"connections":[{"metadata":{"host":"a.example.com"}}]})",
       "member host is longer than 8 bytes"},
      // Texts that are not kept, and member names, cost nothing and may be long.
      {R"({"connections":[{"start":"2025-01-15T10:20:30Z","chains":["a-long-chain"]}],")" +
           std::string(300, 'k') + R"(":1})",
       ""},
      {R"({"connections":[],"x":")" + std::string(500, 'x') + R"("})",
       "the answer is longer than 500 bytes"},
      // What follows the first value counts as well: it arrives all the same.
      {R"({"connections":[]})" + std::string(490, ' '), "the answer is longer than 500 bytes"},
  };
  for (const auto& c : cases) {
    // Fed a byte at a time: a limit holds across the pieces of a text.
    ConnectionsDecoder decoder(limits);
    // A default Result<void> is a success, which lets the loop start. It ends at the first failed
    // feed, so that error is not overwritten by a later one.
    Result<void> fed;
    for (std::size_t at = 0; at < c.body.size() && fed; ++at) {
      fed = decoder.feed(std::string_view(c.body).substr(at, 1));
    }
    // finish runs only when every byte was accepted. Otherwise the feed error becomes the result,
    // so an error from either step is checked the same way below.
    auto decoded = fed ? decoder.finish() : std::unexpected(fed.error());
    if (c.error.empty()) {
      EXPECT_TRUE(decoded.has_value()) << c.body << ": " << decoded.error().message;
      EXPECT_FALSE(decoder.overLimit()) << c.body;
    } else {
      ASSERT_FALSE(decoded.has_value()) << c.body;
      EXPECT_EQ(decoded.error().message, c.error) << c.body;
      // overLimit tells a refusal by size from plain bad input; the fetch test below expects a
      // warning for the first and silence for the second.
      EXPECT_TRUE(decoder.overLimit()) << c.body;
    }
  }
}

TEST(ConnectionsFetchTest, AnAnswerPastItsLimitsIsLoggedAndFails) {
  testing_support::LoopbackServer server;
  server.add("GET", "/connections", [](const Request&) {
    return Response{
        200, "application/json", R"({"connections":[{"id":"a"},{"id":"b"},{"id":"c"}]})", {}, {}};
  });
  server.start();
  int visited = 0;
  // Capturing has to begin before the fetch, because the warning is written during the call.
  testing::internal::CaptureStderr();
  // Only the connection count is lowered. The answer is tiny, so its third connection is what gets
  // it refused.
  auto fetched = visitConnections(
      server.url(), [&visited](const ClashConnection&) { ++visited; }, kConnectionsTimeout,
      ConnectionsLimits{.maxConnections = 2});
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error().message, "the answer holds more than 2 connections");
  EXPECT_THAT(
      testing_support::logLines(log),
      testing::ElementsAre(
          "Warning: /connections answer refused: the answer holds more than 2 connections"));

  // An answer that is merely wrong fails quietly, as before.
  testing_support::LoopbackServer wrong;
  wrong.add("GET", "/connections", [](const Request&) {
    return Response{200, "application/json", R"({"connections":{}})", {}, {}};
  });
  wrong.start();
  testing::internal::CaptureStderr();
  // An object where a list belongs breaks no limit: the call fails, and nothing may reach stderr.
  EXPECT_FALSE(visitConnections(wrong.url(), [](const ClashConnection&) {}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ConnectionsFetchTest, GetsTheSnapshotFromTheController) {
  testing_support::LoopbackServer server;
  server.add("GET", "/connections", [](const Request&) {
    // The status is not examined.
    return Response{500, "application/json", R"({"connections":[{"id":"a","upload":2}]})", {}, {}};
  });
  server.start();
  auto fetched = fetchConnections(server.url());
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message;
  ASSERT_EQ(fetched->Connections.size(), 1u);
  EXPECT_EQ(fetched->Connections[0].Upload, 2);
  // Exactly one request is expected, so a retry or a second path would fail here.
  EXPECT_THAT(server.received(), testing::ElementsAre("GET /connections"));

  // Nothing listens on this port. The failed connection must come back as an error, not as an
  // empty snapshot.
  auto refused =
      fetchConnections("http://127.0.0.1:" + std::to_string(testing_support::closedPort()));
  EXPECT_FALSE(refused.has_value());
}

}  // namespace
}  // namespace tarvo
