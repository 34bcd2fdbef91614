/*
 * Checks how JSON text becomes values and how values become the fields of a record. Text goes
 * through parseJsonBody, which stops after the first value, or parseJson, which wants the whole
 * text to be one value. A JsonObjectReader then copies members into typed variables and keeps the
 * first error until result() is asked for. JsonWriter turns parsed values back into text, so that
 * many expectations can be written as plain strings.
 */
#include "common/json_read.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <random>

#include "common/json_writer.h"

namespace tarvo {
namespace {

namespace json = boost::json;

std::string compact(const json::value& value) {
  JsonWriter w;
  w.value(value, false);
  return w.str();
}

TEST(JsonParseBody, ReadsOnlyTheFirstValue) {
  // What follows the first value is not even looked at, so garbage there does no harm. A JSON
  // number cannot go on after a leading zero, so "01" ends after its first digit and gives 0.
  const struct {
    const char* body;
    const char* expected;
  } cases[] = {
      {R"({"a":1})", R"({"a":1})"},
      {" \n\t{\"a\":1}\r\n", R"({"a":1})"},
      {R"({"a":1} trailing garbage)", R"({"a":1})"},
      {R"({"a":1}{"b":2})", R"({"a":1})"},
      {"[1,2]]", "[1,2]"},
      {"null", "null"},
      {"123abc", "123"},
      {"\"x\" y", "\"x\""},
      {"01", "0"},
  };
  for (const auto& c : cases) {
    auto value = parseJsonBody(c.body);
    ASSERT_TRUE(value) << c.body << ": " << value.error().message;
    EXPECT_EQ(compact(*value), c.expected) << c.body;
  }
}

TEST(JsonParseBody, EmptyAndMalformedBodiesFail) {
  // A body with nothing but white space reports exactly "EOF", which lets a caller tell an empty
  // body from a broken one. The malformed bodies below must give some other message.
  for (const char* body : {"", " ", "\r\n\t "}) {
    auto value = parseJsonBody(body);
    ASSERT_FALSE(value) << "'" << body << "'";
    EXPECT_EQ(value.error().message, "EOF");
  }
  // The bytes EF BB BF are a UTF-8 byte order mark. It is not JSON white space, so a body starting
  // with it is refused.
  for (const char* body : {"{", "{\"a\":}", "[1,", "nul", "{'a':1}", "\xEF\xBB\xBF{}", "-"}) {
    auto value = parseJsonBody(body);
    ASSERT_FALSE(value) << body;
    EXPECT_FALSE(value.error().message.empty());
    EXPECT_NE(value.error().message, "EOF");
  }
}

TEST(JsonParse, WholeTextMustBeOneValue) {
  ASSERT_TRUE(parseJson(" {\"a\":[1]} \n"));
  auto trailing = parseJson(R"({"a":1} x)");
  ASSERT_FALSE(trailing);
  EXPECT_NE(trailing.error().message.find("after the value"), std::string::npos);
  // The strict counterpart of the case above: parseJsonBody reads this text as 0, while here the
  // leftover digit makes it fail.
  EXPECT_FALSE(parseJson("01"));
  EXPECT_EQ(parseJson("  ").error().message, "EOF");
}

TEST(JsonParse, NumberKinds) {
  auto value = parseJson(
      R"([1, -0, 9223372036854775807, 9223372036854775808, 18446744073709551616, 1.0, 1e2, -1.5])");
  ASSERT_TRUE(value) << value.error().message;
  const auto& a = value->get_array();
  // A number without fraction or exponent takes the first type that holds it: int64 up to 2^63 -
  // 1, uint64 for 2^63, and double for 2^64. A fraction or exponent makes it a double even when it
  // is whole, as with 1.0 and 1e2.
  EXPECT_TRUE(a[0].is_int64());
  EXPECT_TRUE(a[1].is_int64());
  EXPECT_TRUE(a[2].is_int64());
  EXPECT_TRUE(a[3].is_uint64());
  EXPECT_TRUE(a[4].is_double());
  EXPECT_TRUE(a[5].is_double());
  EXPECT_TRUE(a[6].is_double());
  EXPECT_EQ(a[7].get_double(), -1.5);
}

// Boost 1.81's own parser gets the last bits of many doubles wrong; these are a few it misreads.
TEST(JsonParse, DoublesAreCorrectlyRounded) {
  for (const char* text : {"1.3927926388013963e-143", "1.8088101387491814e-140",
                           "5.409760742964738e+124", "-2.128409656321987e-239", "1e23",
                           "1.7976931348623157e308", "5e-324", "0.30000000000000004"}) {
    double expected = 0;
    std::from_chars(text, text + std::strlen(text), expected);
    auto value = parseJson(text);
    ASSERT_TRUE(value) << text;
    ASSERT_TRUE(value->is_double()) << text;
    // Compared for exact equality, with std::from_chars as the reference, since an error in the
    // last bit is just what this looks for.
    EXPECT_EQ(value->get_double(), expected) << text;
  }
}

TEST(JsonParse, RandomDoublesRoundTripThroughWriter) {
  // The fixed seed gives the same numbers on every run, so a failure can be repeated.
  std::mt19937_64 random(7);
  for (int i = 0; i < 20000; ++i) {
    // Random bit patterns, unlike random values from a range, reach all exponents, the subnormal
    // numbers included. Infinities and NaN also turn up and are skipped, having no JSON form.
    std::uint64_t bits = random();
    double d = 0;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    JsonWriter w;
    w.number(d);
    auto value = parseJson(w.str());
    ASSERT_TRUE(value) << w.str();
    // The writer may print a whole double without a fraction, which then parses as an integer, so
    // the value is converted instead of being read with get_double.
    EXPECT_EQ(value->to_number<double>(), d) << w.str();
  }
}

// Too large is an error, while too small is rounded to zero and keeps its sign, hence the "-0". A
// zero mantissa stays zero whatever its exponent.
TEST(JsonParse, NumbersOutOfDoubleRange) {
  auto huge = parseJson("[1e400]");
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().message.find("1e400"), std::string::npos);
  EXPECT_FALSE(parseJson("-123456789e999999999999999999"));
  EXPECT_FALSE(parseJson(("1" + std::string(400, '0')).c_str()));

  auto tiny = parseJson("[1e-400, -0.000001e-330, 0e999999]");
  ASSERT_TRUE(tiny) << tiny.error().message;
  EXPECT_EQ(compact(*tiny), "[0,-0,0]");
}

TEST(JsonParse, InvalidUtf8InStringsBecomesReplacementCharacters) {
  auto value = parseJson("{\"k\\u00e9\xFF\":\"a\xC0\xAF\x62\"}");
  ASSERT_TRUE(value) << value.error().message;
  const auto& [key, member] = *value->get_object().begin();
  EXPECT_EQ(std::string_view(key), "k\xC3\xA9\xEF\xBF\xBD");
  // The "b" stands in a literal of its own because it is a hex digit and would otherwise be taken
  // into the \xBD escape before it.
  EXPECT_EQ(std::string_view(member.get_string()),
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b");
}

TEST(JsonParse, DeepNestingIsAllowed) {
  // Nesting is bounded, with the limit somewhere from 5000 up to 10000 levels; one value nested
  // 10001 deep is refused.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  EXPECT_TRUE(parseJson(deep));
  const std::string tooDeep = std::string(10001, '[') + std::string(10001, ']');
  EXPECT_FALSE(parseJson(tooDeep));
}

// Several defaults are deliberately not zero, such as -1, true and "unset". A read that left its
// field alone would show, where a zero default would hide it.
struct Record {
  std::string uuid;
  std::int64_t limit = -1;
  bool active = true;
  double ratio = -1;
  std::optional<std::string> note = "unset";
  std::optional<std::int64_t> count;
};

Result<Record> decodeRecord(std::string_view body) {
  auto value = parseJsonBody(body);
  if (!value) return std::unexpected(value.error());
  Record r;
  // The reads are chained without checks in between. The reader remembers the first error, so
  // asking once at the end is enough, and a partly filled record is not returned.
  JsonObjectReader reader(*value);
  reader.read("uuid", r.uuid)
      .read("limit", r.limit)
      .read("active", r.active)
      .read("ratio", r.ratio)
      .read("note", r.note)
      .read("count", r.count);
  if (auto ok = reader.result(); !ok) return std::unexpected(ok.error());
  return r;
}

TEST(JsonObjectReader, ReadsMembersOfEachType) {
  auto r = decodeRecord(
      R"({"uuid":"u-1","limit":-42,"active":true,"ratio":0.25,"note":"hi","count":7,"extra":[1]})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->uuid, "u-1");
  EXPECT_EQ(r->limit, -42);
  EXPECT_TRUE(r->active);
  EXPECT_EQ(r->ratio, 0.25);
  EXPECT_EQ(r->note, "hi");
  EXPECT_EQ(r->count, 7);
}

TEST(JsonObjectReader, AbsentOrNullGivesZeroValues) {
  // A body that is null counts as an object without members, and text after it is ignored as for
  // other bodies.
  for (const char* body :
       {"{}", R"({"uuid":null,"limit":null,"active":null,"ratio":null,"note":null,"count":null})",
        "null", " null trailing"}) {
    auto r = decodeRecord(body);
    ASSERT_TRUE(r) << body << ": " << r.error().message;
    EXPECT_EQ(r->uuid, "") << body;
    EXPECT_EQ(r->limit, 0) << body;
    EXPECT_FALSE(r->active) << body;
    EXPECT_EQ(r->ratio, 0) << body;
    EXPECT_EQ(r->note, std::nullopt) << body;
    EXPECT_EQ(r->count, std::nullopt) << body;
  }
}

TEST(JsonObjectReader, WrongTypesFail) {
  // 1.0 and 1e2 are whole, but the parser makes them doubles, and an integer member does not take
  // a double. 9223372036854775808 is one above the int64 range.
  const struct {
    const char* body;
    const char* message;
  } cases[] = {
      {R"({"uuid":5})", R"(json: cannot decode member "uuid": expected string, got number)"},
      {R"({"uuid":true})", R"(json: cannot decode member "uuid": expected string, got bool)"},
      {R"({"uuid":["a"]})", R"(json: cannot decode member "uuid": expected string, got array)"},
      {R"({"limit":"5"})", R"(json: cannot decode member "limit": expected number, got string)"},
      {R"({"limit":1.5})", R"(json: cannot decode member "limit": not a 64-bit integer)"},
      {R"({"limit":1.0})", R"(json: cannot decode member "limit": not a 64-bit integer)"},
      {R"({"limit":1e2})", R"(json: cannot decode member "limit": not a 64-bit integer)"},
      {R"({"limit":9223372036854775808})",
       R"(json: cannot decode member "limit": not a 64-bit integer)"},
      {R"({"active":1})", R"(json: cannot decode member "active": expected bool, got number)"},
      {R"({"active":"true"})", R"(json: cannot decode member "active": expected bool, got string)"},
      {R"({"ratio":"0.5"})", R"(json: cannot decode member "ratio": expected number, got string)"},
      {R"({"note":{}})", R"(json: cannot decode member "note": expected string, got object)"},
      {R"({"count":2.5})", R"(json: cannot decode member "count": not a 64-bit integer)"},
      // The first error is the one reported.
      {R"({"ratio":"x","uuid":1})",
       R"(json: cannot decode member "uuid": expected string, got number)"},
      {"[]", "json: cannot decode array into an object"},
      {"\"text\"", "json: cannot decode string into an object"},
      {"12", "json: cannot decode number into an object"},
      {"", "EOF"},
  };
  for (const auto& c : cases) {
    auto r = decodeRecord(c.body);
    ASSERT_FALSE(r) << c.body;
    // The first error goes by the order of the read() calls, not of the body: with "ratio" ahead
    // of "uuid" in the text, "uuid" is still reported, as decodeRecord reads it first.
    EXPECT_EQ(r.error().message, c.message) << c.body;
  }
}

TEST(JsonObjectReader, DoubleMembersAcceptIntegers) {
  for (const auto& [body, expected] :
       {std::pair{R"({"ratio":3})", 3.0},
        {R"({"ratio":-0})", 0.0},
        {R"({"ratio":18446744073709551615})", 18446744073709551615.0},
        {R"({"ratio":1e-3})", 1e-3}}) {
    auto r = decodeRecord(body);
    ASSERT_TRUE(r) << body;
    EXPECT_EQ(r->ratio, expected) << body;
  }
}

TEST(JsonObjectReader, NamesMatchIgnoringCaseAndTheLastNonNullWins) {
  auto r = decodeRecord(R"({"UUID":"upper","Limit":3})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->uuid, "upper");
  EXPECT_EQ(r->limit, 3);

  // A later null does not clear what an earlier spelling set, so "second" stays.
  r = decodeRecord(R"({"uuid":"first","UUID":"second","Uuid":null})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->uuid, "second");

  r = decodeRecord(R"({"uuid_":"x","uui":"y"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->uuid, "");
}

TEST(JsonObjectReader, NestedObjectsAndArrays) {
  auto body = parseJsonBody(R"({"users":[{"uuid":"a"},null,{"uuid":"b"}],"meta":{"host":"h"},)"
                            R"("none":null,"bad":"x"})");
  ASSERT_TRUE(body);
  JsonObjectReader reader(*body);

  const json::array* users = reader.array("users");
  ASSERT_NE(users, nullptr);
  std::vector<std::string> uuids;
  for (const auto& element : *users) {
    JsonObjectReader user(element);  // null elements decode to the zero record
    std::string uuid;
    user.read("uuid", uuid);
    ASSERT_TRUE(user.result());
    uuids.push_back(uuid);
  }
  EXPECT_EQ(uuids, (std::vector<std::string>{"a", "", "b"}));

  const json::object* meta = reader.object("meta");
  ASSERT_NE(meta, nullptr);
  std::string host;
  ASSERT_TRUE(JsonObjectReader(*meta).read("host", host).result());
  EXPECT_EQ(host, "h");

  // A null or absent member gives nullptr without an error. A member of the wrong type gives
  // nullptr too but sets the error, so only result() tells the two apart.
  EXPECT_EQ(reader.array("none"), nullptr);
  EXPECT_EQ(reader.object("absent"), nullptr);
  EXPECT_TRUE(reader.result());

  EXPECT_EQ(reader.object("bad"), nullptr);
  ASSERT_FALSE(reader.result());
  EXPECT_EQ(reader.result().error().message,
            R"(json: cannot decode member "bad": expected object, got string)");
}

TEST(JsonObjectReader, CallerErrorsAreKeptFirstComeFirst) {
  const json::value body = json::object{{"at", "yesterday"}};
  JsonObjectReader reader(body);
  ASSERT_NE(reader.find("at"), nullptr);
  reader.fail("bad time");
  reader.fail("second");
  std::string at = "x";
  reader.read("at", at);  // does nothing useful once failed
  // After a failure read() still resets its target to the zero value, so the old "x" is gone even
  // though "yesterday" is not stored.
  EXPECT_EQ(at, "");
  EXPECT_EQ(reader.result().error().message, "bad time");
}

TEST(JsonPassThrough, ConfigReencodedLikeThePeers) {
  auto value = parseJson(
      "{\"route\":{\"final\":\"direct\"},\"a\":[1.0,12345678901234567890,0.1,1e-7,"
      "1.7976931348623157e308],\"html\":\"<a&b>\"}");
  ASSERT_TRUE(value);
  JsonWriter w;
  w.value(toDoubles(*value), true);
  EXPECT_EQ(w.str(), R"({"a":[1,12345678901234567000,0.1,1e-7,1.7976931348623157e+308],)"
                     R"("html":"\u003ca\u0026b\u003e","route":{"final":"direct"}})");
}

}  // namespace
}  // namespace tarvo
