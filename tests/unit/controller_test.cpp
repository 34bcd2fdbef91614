#include "controller/controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "loopback_server.h"

namespace tarvo {
namespace {

TEST(ConnectionsDecodeTest, ReadsTheMembersTheAgentUses) {
  // As sing-box 1.11 writes it: sorted keys, "=\u003e" in rule, extra members.
  const std::string body =
      R"({"connections":[{"chains":["direct"],"download":48213,"id":"5f0c2f7e","metadata":{"destinationIP":"","destinationPort":"443","dnsMode":"normal","host":"www.example.com","network":"tcp","processPath":"","sourceIP":"203.0.113.7","sourcePort":"52144","type":"vless/vless-in"},"rule":"domain=\u003edirect","rulePayload":"","start":"2025-01-15T10:20:30.123456789Z","upload":1571},null,{"id":"b","metadata":null,"chains":null,"upload":-3}],"downloadTotal":48213,"memory":25165824,"uploadTotal":1571})";
  auto decoded = decodeConnections(body);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  ASSERT_EQ(decoded->Connections.size(), 3u);
  const auto& first = decoded->Connections[0];
  EXPECT_EQ(first.ID, "5f0c2f7e");
  EXPECT_EQ(first.Upload, 1571);
  EXPECT_EQ(first.Download, 48213);
  EXPECT_EQ(first.Metadata.Host, "www.example.com");
  EXPECT_EQ(first.Metadata.SourceIP, "203.0.113.7");
  EXPECT_EQ(decoded->Connections[1].ID, "");  // null element: a zero connection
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
  EXPECT_THAT(server.received(), testing::ElementsAre("GET /connections"));

  auto refused =
      fetchConnections("http://127.0.0.1:" + std::to_string(testing_support::closedPort()));
  EXPECT_FALSE(refused.has_value());
}

}  // namespace
}  // namespace tarvo
