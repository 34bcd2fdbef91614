/*
 * Compares encoded documents with literal text, so member order, two-space indentation, escaping
 * and the missing final newline are all fixed. The typed tests start from minimalConfig, add one
 * kind of content, and mostly place the expected middle part between kMinimalHead and
 * kMinimalTail. Typed parts are written in a set member order, while free-form objects are sorted
 * by name. A deliberate change of format therefore means changing the literals as well.
 */
#include "singbox/document.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvo {
namespace {

// A root with only the members that are always written, plus what the test adds.
SingBoxConfig minimalConfig() {
  SingBoxConfig config;
  // These values and the controller address below are spelled out again in kMinimalHead and
  // kMinimalTail; change them together.
  config.Log = LogConfig{"warn", "/tmp/log"};
  config.Experimental.ClashAPI.ExternalController = "127.0.0.1:9090";
  return config;
}

// Ends after the comma and newline that follow "log", so the text joined to it must begin with its
// own indentation.
constexpr const char* kMinimalHead = R"({
  "log": {
    "level": "warn",
    "output": "/tmp/log"
  },
)";

// Begins with a newline, so the text before it must end in a comma without one. It stops at the
// closing brace, as the encoder does.
constexpr const char* kMinimalTail = R"(
  "experimental": {
    "clash_api": {
      "external_controller": "127.0.0.1:9090"
    }
  }
})";

TEST(DocumentEncode, MinimalRootHasEmptyListsAndNoOptionalMembers) {
  // Empty inbounds and outbounds are still written as [], whereas dns and route disappear when
  // they are not set.
  EXPECT_EQ(encodeSingBoxConfig(minimalConfig()), std::string(kMinimalHead) +
                                                      "  \"inbounds\": [],\n"
                                                      "  \"outbounds\": []," +
                                                      kMinimalTail);
}

TEST(DocumentEncode, DnsServerWithoutTagHasOnlyAddress) {
  SingBoxConfig config = minimalConfig();
  // The first server has an empty tag, which drops the member instead of writing "tag": "". The
  // dns block belongs between log and inbounds.
  config.DNS = DNSConfig{{DNSServer{"", "8.8.8.8"}, DNSServer{"local", "1.1.1.1"}}, "prefer_ipv4"};
  EXPECT_EQ(encodeSingBoxConfig(config), std::string(kMinimalHead) + R"(  "dns": {
    "servers": [
      {
        "address": "8.8.8.8"
      },
      {
        "tag": "local",
        "address": "1.1.1.1"
      }
    ],
    "strategy": "prefer_ipv4"
  },
  "inbounds": [],
  "outbounds": [],)" + kMinimalTail);
}

TEST(DocumentEncode, OutboundsOfEachKindInListOrder) {
  SingBoxConfig config = minimalConfig();
  // The third value is the domain strategy. Empty here, it is left out; the next outbound sets it
  // and gets "domain_strategy".
  config.Outbounds.emplace_back(DirectOutbound{"direct", "direct", ""});
  config.Outbounds.emplace_back(DirectOutbound{"direct", "d2", "ipv4_only"});
  config.Outbounds.emplace_back(BlockOutbound{"block", "block"});
  VlessChainOutbound bare;  // no TLS and no transport: both left out
  bare.Type = "vless";
  bare.Tag = "c";
  bare.Server = "s";
  // The port is written as stored, with no range check: -1 appears as -1. The uuid is left unset
  // and still appears, as an empty string.
  bare.ServerPort = -1;
  config.Outbounds.emplace_back(bare);
  FreeFormObject free;  // set out of order; written sorted by name
  free["type"] = "vless";
  free["tag"] = "t";
  free["server"] = "x";
  config.Outbounds.emplace_back(free);

  // The outbounds keep the order in which they were added and are not grouped by kind.
  EXPECT_EQ(encodeSingBoxConfig(config), std::string(kMinimalHead) + R"(  "inbounds": [],
  "outbounds": [
    {
      "type": "direct",
      "tag": "direct"
    },
    {
      "type": "direct",
      "tag": "d2",
      "domain_strategy": "ipv4_only"
    },
    {
      "type": "block",
      "tag": "block"
    },
    {
      "type": "vless",
      "tag": "c",
      "server": "s",
      "server_port": -1,
      "uuid": ""
    },
    {
      "server": "x",
      "tag": "t",
      "type": "vless"
    }
  ],)" + kMinimalTail);
}

TEST(DocumentEncode, InboundWithoutUsersOrOptionalsAndFreeFormInbound) {
  SingBoxConfig config = minimalConfig();
  VlessInbound inbound;
  inbound.Type = "vless";
  inbound.Listen = "::";
  inbound.ListenPort = 1;
  // False is a value to write, not an absent one, so "sniff": false must appear. The untouched
  // user list likewise appears as [].
  inbound.Sniff = false;
  inbound.SniffOverrideDestination = true;
  config.Inbounds.emplace_back(inbound);
  FreeFormObject other;
  other["type"] = "mixed";
  // Set after "type" but written before it, because free-form members are sorted; the number stays
  // unquoted.
  other["listen_port"] = 2080;
  config.Inbounds.emplace_back(other);

  EXPECT_EQ(encodeSingBoxConfig(config), std::string(kMinimalHead) + R"(  "inbounds": [
    {
      "type": "vless",
      "listen": "::",
      "listen_port": 1,
      "users": [],
      "sniff": false,
      "sniff_override_destination": true
    },
    {
      "listen_port": 2080,
      "type": "mixed"
    }
  ],
  "outbounds": [],)" + kMinimalTail);
}

TEST(DocumentEncode, RouteRulesLeaveOutEmptyListsAndRouteWithoutRulesHasOnlyFinal) {
  SingBoxConfig config = minimalConfig();
  // A route that is set but has no rules is still written, with "final" alone and no empty "rules"
  // list.
  config.Route = Route{{}, "direct"};
  EXPECT_EQ(encodeSingBoxConfig(config), std::string(kMinimalHead) + R"(  "inbounds": [],
  "outbounds": [],
  "route": {
    "final": "direct"
  },)" + kMinimalTail);

  // The second rule has neither domains nor ranges and shrinks to its outbound. The empty final is
  // written as "", unlike an empty server tag.
  config.Route = Route{{RouteRule{{"a.com"}, {"10.0.0.0/8"}, "block"}, RouteRule{{}, {}, "x"}}, ""};
  EXPECT_EQ(encodeSingBoxConfig(config), std::string(kMinimalHead) + R"(  "inbounds": [],
  "outbounds": [],
  "route": {
    "rules": [
      {
        "domain_suffix": [
          "a.com"
        ],
        "ip_cidr": [
          "10.0.0.0/8"
        ],
        "outbound": "block"
      },
      {
        "outbound": "x"
      }
    ],
    "final": ""
  },)" + kMinimalTail);
}

TEST(DocumentEncode, EscapesStringsAndIsDeterministic) {
  SingBoxConfig config = minimalConfig();
  config.Log.Output = "/var/log/<a>&\xE2\x80\xA8.рф";
  const std::string first = encodeSingBoxConfig(config);
  EXPECT_NE(first.find(R"("output": "/var/log/\u003ca\u003e\u0026\u2028.рф")"), std::string::npos)
      << first;
  // Equal input must give equal bytes: regeneration compares the document with the file, and a
  // stray difference would cost a needless reload.
  EXPECT_EQ(encodeSingBoxConfig(config), first);
  // back() on an empty string is undefined, so an empty result has to end the test first.
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.back(), '}');
}

TEST(DocumentEncodeFreeForm, NestedObjectsSortedAtEveryLevel) {
  // boost::json::object keeps insertion order, so members set out of order here come out sorted
  // only if the encoder sorts them itself, including objects nested inside lists.
  boost::json::object proxy;
  proxy["uuid"] = "u";
  proxy["type"] = "vless";
  proxy["server_port"] = 443;
  proxy["transport"] = boost::json::object{{"type", "ws"}, {"path", "/ws"}};
  // Empty objects and lists stay on one line as {} and [], with no line break between the
  // brackets.
  proxy["empty_object"] = boost::json::object{};
  proxy["empty_list"] = boost::json::array{};
  proxy["flag"] = false;
  FreeFormObject document;
  document["route"] = boost::json::object{
      {"rules", boost::json::array{boost::json::object{
                    {"outbound", "block"}, {"domain_suffix", boost::json::array{".рф", "a&b"}}}}},
      {"final", "proxy"}};
  // List order carries meaning and is kept: the proxy stays ahead of the direct outbound.
  document["outbounds"] = boost::json::array{proxy, boost::json::object{{"type", "direct"}}};
  document["log"] = boost::json::object{{"level", "warn"}};
  document["dns"] =
      boost::json::object{{"servers", boost::json::array{"8.8.8.8"}}, {"strategy", "ipv4_only"}};

  EXPECT_EQ(encodeFreeForm(document), R"({
  "dns": {
    "servers": [
      "8.8.8.8"
    ],
    "strategy": "ipv4_only"
  },
  "log": {
    "level": "warn"
  },
  "outbounds": [
    {
      "empty_list": [],
      "empty_object": {},
      "flag": false,
      "server_port": 443,
      "transport": {
        "path": "/ws",
        "type": "ws"
      },
      "type": "vless",
      "uuid": "u"
    },
    {
      "type": "direct"
    }
  ],
  "route": {
    "final": "proxy",
    "rules": [
      {
        "domain_suffix": [
          ".рф",
          "a\u0026b"
        ],
        "outbound": "block"
      }
    ]
  }
})");
}

TEST(DocumentEncodeFreeForm, EmptyDocument) { EXPECT_EQ(encodeFreeForm(FreeFormObject{}), "{}"); }

}  // namespace
}  // namespace tarvo
