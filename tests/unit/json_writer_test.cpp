/*
 * Pins down the exact text that JsonWriter and appendJsonString produce: escapes, compact and
 * indented layout, number spelling, and boost::json values passed through the writer. Small
 * helpers build a fresh writer for one value and return its text, so a case comes down to one
 * string comparison. Writer calls chain on the same object, which adds the commas, colons and
 * indentation itself, and the text is read with str() or take() after the containers are closed.
 */
#include "common/json_writer.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace tarvo {
namespace {

// Starts from an empty string, so the result is just what appendJsonString adds, and that includes
// the surrounding quotes.
std::string jsonString(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

// Both fields are std::string because one input is a single NUL byte, which a C string would cut
// to nothing.
struct EscapeCase {
  std::string input;
  std::string expected;  // without the surrounding quotes
};

TEST(JsonWriterStrings, EscapesLikeThePeers) {
  const EscapeCase cases[] = {
      {"plain text", "plain text"},
      {"", ""},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"/", "/"},
      {"\n", "\\n"},
      {"\r", "\\r"},
      {"\t", "\\t"},
      {"\b", "\\u0008"},
      {"\f", "\\u000c"},
      {std::string(1, '\0'), "\\u0000"},
      {"\x01", "\\u0001"},
      {"\x1f", "\\u001f"},
      {"\x7f", "\x7f"},
      {"<script>", "\\u003cscript\\u003e"},
      {"/ws?a=1&b=2", "/ws?a=1\\u0026b=2"},
      {"'", "'"},
      {"\xE2\x80\xA8", "\\u2028"},
      {"\xE2\x80\xA9", "\\u2029"},
      {"\xE2\x80\xAA", "\xE2\x80\xAA"},  // U+202A is not a line end
      {".рф", ".рф"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // emoji, 4 bytes
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},          // a real U+FFFD stays as it is
      // Invalid UTF-8: each bad byte becomes \ufffd on its own.
      {"a\xFF"
       "b",
       "a\\ufffdb"},
      {"\x80", "\\ufffd"},
      {"\xC0\xAF", "\\ufffd\\ufffd"},                        // overlong '/'
      {"\xE2\x82", "\\ufffd\\ufffd"},                        // truncated
      {"\xE2\x82z", "\\ufffd\\ufffdz"},                      // truncated before ASCII
      {"\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd"},             // surrogate U+D800
      {"\xF4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // above U+10FFFF
      {"\xF5\x80", "\\ufffd\\ufffd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonString(c.input), "\"" + c.expected + "\"") << "input bytes: " << c.input;
  }
}

TEST(JsonWriterStrings, KeysAreEscapedToo) {
  JsonWriter w;
  w.beginObject().member("a&b", "<").endObject();
  EXPECT_EQ(w.str(), R"({"a\u0026b":"\u003c"})");
}

TEST(JsonWriterLayout, Compact) {
  JsonWriter w;
  // Each key() is followed by one value, either a scalar or a whole container. The chain also
  // checks the comma after a closed container, both filled and empty.
  w.beginObject()
      .member("a", 1)
      .key("b")
      .beginArray()
      .integer(1)
      .integer(2)
      .endArray()
      .key("c")
      .beginObject()
      .endObject()
      .key("d")
      .beginArray()
      .endArray()
      .member("e", true)
      .key("f")
      .null()
      .endObject();
  EXPECT_EQ(w.str(), R"({"a":1,"b":[1,2],"c":{},"d":[],"e":true,"f":null})");
}

TEST(JsonWriterLayout, IndentedNesting) {
  // The nesting state lives in the writer, so a document may be spread over several statements as
  // long as the begin and end calls balance.
  JsonWriter w(JsonWriter::Style::Indented);
  w.beginObject();
  w.member("log", false);
  w.key("inbounds").beginArray();
  w.beginObject().member("type", "vless").key("users").beginArray().endArray().endObject();
  w.beginObject().key("tls").beginObject().endObject().endObject();
  w.endArray();
  w.key("list").beginArray().integer(1).beginArray().string("x").endArray().endArray();
  w.member("last", 2.5);
  w.endObject();
  // Each open container adds two spaces: "type" sits inside the root, the inbounds array and an
  // object, so it gets six. Empty containers stay on one line as [] or {}, and no line feed
  // follows the last brace.
  EXPECT_EQ(w.str(),
            "{\n"
            "  \"log\": false,\n"
            "  \"inbounds\": [\n"
            "    {\n"
            "      \"type\": \"vless\",\n"
            "      \"users\": []\n"
            "    },\n"
            "    {\n"
            "      \"tls\": {}\n"
            "    }\n"
            "  ],\n"
            "  \"list\": [\n"
            "    1,\n"
            "    [\n"
            "      \"x\"\n"
            "    ]\n"
            "  ],\n"
            "  \"last\": 2.5\n"
            "}");
}

TEST(JsonWriterLayout, IndentedEmptyRootAndTopLevelArray) {
  JsonWriter object(JsonWriter::Style::Indented);
  object.beginObject().endObject();
  EXPECT_EQ(object.str(), "{}");

  JsonWriter array(JsonWriter::Style::Indented);
  // 18446744073709551615 is 2^64 - 1, which does not fit a signed 64-bit integer, hence the
  // separate unsigned call.
  array.beginArray().integer(-1).unsignedInteger(18446744073709551615ull).endArray();
  EXPECT_EQ(array.str(), "[\n  -1,\n  18446744073709551615\n]");
}

// stringObject must write exactly what the general calls write, wherever the object stands.
TEST(JsonWriterLayout, StringObjectMatchesMembersOneByOne) {
  using Members = std::vector<std::pair<std::string, std::string>>;
  // Keep the shapes to at most two members: a longer one would reach the last branch below and be
  // written as an empty object. The texts mix quotes, a line feed, an invalid byte, empty names
  // and U+2028 so that both paths have escaping to do.
  const Members shapes[] = {
      {},
      {{"uuid", "3f1c"}},
      {{"uuid", "3f1c"}, {"name", "router <1> \"a\"\n\xff"}},
      {{"", ""}, {"k\u2028", "\xe2\x80\xa9"}},
  };
  for (const auto style : {JsonWriter::Style::Compact, JsonWriter::Style::Indented}) {
    for (const Members& members : shapes) {
      // Builds the same document either way; `fast` only chooses how the objects are written.
      // Style and members are captured by reference from the loops around it.
      const auto write = [&](bool fast) {
        JsonWriter w(style);
        w.beginObject().key("users").beginArray();
        for (int i = 0; i < 2; ++i) {  // the second one follows a comma
          if (fast) {
            // The braced list has its length fixed in the source, so each member count needs its
            // own call.
            if (members.size() == 2) {
              w.stringObject({{members[0].first, members[0].second},
                              {members[1].first, members[1].second}});
            } else if (members.size() == 1) {
              w.stringObject({{members[0].first, members[0].second}});
            } else {
              w.stringObject({});
            }
          } else {
            w.beginObject();
            for (const auto& [name, text] : members) w.member(name, text);
            w.endObject();
          }
        }
        w.endArray().key("one");  // as a member's value
        if (fast) {
          w.stringObject({{"a", "b"}});
        } else {
          w.beginObject().member("a", "b").endObject();
        }
        return w.endObject().take();
      };
      // This proves only that the two paths agree. The layout of the general path is fixed by the
      // literal expectations in the other layout tests.
      EXPECT_EQ(write(true), write(false)) << members.size() << " members";
    }
  }
}

TEST(JsonWriterLayout, TakeMovesTheText) {
  JsonWriter w;
  w.beginArray().endArray();
  EXPECT_EQ(w.take(), "[]");
}

// Writes the number as the root value, with no container around it.
std::string numberText(double value) {
  JsonWriter w;
  w.number(value);
  return w.str();
}

TEST(JsonWriterNumbers, MatchesPeerFloatEncoding) {
  // Plain digits are used from 1e-6 up to just below 1e21, and exponent form outside that range,
  // with a plus sign but no zero padding: 1e+21, 1e-7. Negative zero keeps its sign. Near
  // 12345678901234567890 doubles lie 2048 apart, so 17 digits identify the value and three zeros
  // fill the rest. 9007199254740993 is 2^53 + 1, which no double holds; the literal itself already
  // rounds to 9007199254740992.
  const struct {
    double value;
    const char* expected;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {3.0, "3"},
      {-1.5, "-1.5"},
      {1.5, "1.5"},
      {100.0, "100"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {1e-7, "1e-7"},
      {-1.25e-8, "-1.25e-8"},
      {1e-10, "1e-10"},
      {123456789.123, "123456789.123"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.1, "0.1"},
      // Beyond 2^53 the shortest digits are padded with zeros, not the exact binary value.
      {12345678901234567890.0, "12345678901234567000"},
      {9007199254740993.0, "9007199254740992"},
      {999999999999999900000.0, "999999999999999900000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(numberText(c.value), c.expected) << "value " << c.value;
  }
}

TEST(JsonWriterNumbers, NonFiniteIsWrittenAsNull) {
  JsonWriter w;
  // JSON has no spelling for NaN or infinity. Writing null keeps each element's place, so the
  // array still has three.
  w.beginArray()
      .number(std::numeric_limits<double>::quiet_NaN())
      .number(std::numeric_limits<double>::infinity())
      .number(-std::numeric_limits<double>::infinity())
      .endArray();
  EXPECT_EQ(w.str(), "[null,null,null]");
}

TEST(JsonWriterNumbers, Integers) {
  JsonWriter w;
  // The smallest int64 has no positive counterpart in its own type, so it catches code that
  // negates first and then prints digits.
  w.beginArray()
      .integer(0)
      .integer(std::numeric_limits<std::int64_t>::min())
      .integer(std::numeric_limits<std::int64_t>::max())
      .unsignedInteger(0)
      .endArray();
  EXPECT_EQ(w.str(), "[0,-9223372036854775808,9223372036854775807,0]");
}

// Writes a parsed value as the root; sortMembers is passed explicitly so that a test states which
// order it expects.
std::string written(const boost::json::value& value, bool sortMembers,
                    JsonWriter::Style style = JsonWriter::Style::Compact) {
  JsonWriter w(style);
  w.value(value, sortMembers);
  return w.str();
}

TEST(JsonWriterValue, SortsMembersByBytesAtEveryLevel) {
  // Byte order puts Z (0x5A) before _ (0x5F), then the lower-case letters, then é, whose first
  // UTF-8 byte is 0xC3. The object inside the array "a" checks that sorting reaches through
  // arrays. Without sorting, the parsed order comes back unchanged.
  const auto parsed = boost::json::parse(
      R"({"type":"vless","tag":"in","server":{"b":1,"B":2,"a":[{"z":0,"y":0}]},"é":1,"Z":1,"_":1})");
  EXPECT_EQ(
      written(parsed, true),
      R"({"Z":1,"_":1,"server":{"B":2,"a":[{"y":0,"z":0}],"b":1},"tag":"in","type":"vless","é":1})");
  EXPECT_EQ(
      written(parsed, false),
      R"({"type":"vless","tag":"in","server":{"b":1,"B":2,"a":[{"z":0,"y":0}]},"é":1,"Z":1,"_":1})");
}

TEST(JsonWriterValue, ScalarsAndIndentedLayout) {
  // The numbers parse to three different kinds: -7 is signed, the large one is unsigned because it
  // exceeds int64, and 1.0 is a double, which is written as 1.
  const auto parsed =
      boost::json::parse(R"({"s":"<&>","n":null,"t":true,"i":-7,"u":18446744073709551615,)"
                         R"("d":1.0,"e":[],"o":{}})");
  EXPECT_EQ(written(parsed, true),
            R"({"d":1,"e":[],"i":-7,"n":null,"o":{},"s":"\u003c\u0026\u003e","t":true,)"
            R"("u":18446744073709551615})");
  EXPECT_EQ(written(boost::json::parse(R"({"b":[1,{}],"a":{"c":[]}})"), true,
                    JsonWriter::Style::Indented),
            "{\n  \"a\": {\n    \"c\": []\n  },\n  \"b\": [\n    1,\n    {}\n  ]\n}");
}

TEST(JsonWriterValue, ValueInsideWriterOutput) {
  JsonWriter w;
  // With no second argument value() sorts the members, as b and a come out swapped. The member
  // after it checks that the writer still places its comma.
  w.beginObject().key("config").value(boost::json::parse(R"({"b":2,"a":1})")).member("n", 1);
  w.endObject();
  EXPECT_EQ(w.str(), R"({"config":{"a":1,"b":2},"n":1})");
}

TEST(JsonWriterValue, ToDoublesPassesNumbersThroughDoublePrecision) {
  // Numbers at every depth become doubles and may lose digits: -9007199254740993 turns into
  // -9007199254740992, and 10^23 is written as 1e+23 because it is above the plain-digit range.
  // The string "7" is not a number and stays as it is.
  const auto parsed =
      boost::json::parse(R"({"big":12345678901234567890,"one":1.0,"int":3,"neg":-9007199254740993,)"
                         R"("list":[1,2.5,{"x":100000000000000000000000}],"s":"7"})");
  EXPECT_EQ(written(toDoubles(parsed), true),
            R"({"big":12345678901234567000,"int":3,"list":[1,2.5,{"x":1e+23}],)"
            R"("neg":-9007199254740992,"one":1,"s":"7"})");
  // Member order survives the copy.
  EXPECT_EQ(written(toDoubles(boost::json::parse(R"({"b":1,"a":2})")), false), R"({"b":1,"a":2})");
}

}  // namespace
}  // namespace tarvo
