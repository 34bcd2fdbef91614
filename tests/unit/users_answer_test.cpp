#include "sync/users_answer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvo {
namespace {

// The keys as "uuid|router_name|created_at|expires_at|router_id|email" (store times, "-" for no
// expiry), or the error.
std::vector<std::string> rows(const Result<std::vector<User>>& users) {
  if (!users) return {"error: " + users.error().message};
  std::vector<std::string> out;
  for (const User& u : *users) {
    out.push_back(u.UUID + "|" + u.RouterName + "|" + toStoreText(u.CreatedAt) + "|" +
                  (u.ExpiresAt ? toStoreText(*u.ExpiresAt) : "-") + "|" + u.RouterID + "|" +
                  u.Email + (u.IsActive ? "" : "|inactive"));
  }
  return out;
}

// The same decoding fed in pieces of `size` bytes, as the answer arrives over the network.
Result<std::vector<User>> decodeInPieces(std::string_view body, std::size_t size) {
  std::vector<std::vector<User>> lists(32);
  UsersAnswerDecoder decoder({
      .add = [&lists](std::size_t list, const User& user) -> Result<void> {
        lists.at(list).push_back(user);
        return {};
      },
      .restart = [&lists](std::size_t list) -> Result<void> {
        lists.at(list).clear();
        return {};
      },
  });
  for (std::size_t at = 0; at < body.size(); at += size) {
    if (auto fed = decoder.feed(body.substr(at, size)); !fed) return std::unexpected(fed.error());
  }
  auto counted = decoder.finish();
  if (!counted) return std::unexpected(counted.error());
  if (!*counted) return std::vector<User>{};
  return lists.at(**counted);
}

const std::string kZero = "0001-01-01 00:00:00";

TEST(UsersAnswerTest, DecodesAsAWholeBodyDecodingWouldInAnyPieces) {
  struct Case {
    std::string body;
    std::vector<std::string> want;
  };
  const std::string longText(kMaxUserText + 1, 'x');
  const std::vector<Case> cases = {
      {R"({"users":[{"uuid":"k1","router_name":"alice","created_at":"2026-01-02T03:04:05Z",)"
       R"("expires_at":"2027-01-01T00:00:00+03:00","is_active":false,"router_id":"r1",)"
       R"("email":"a@example.com","extra":1},{"uuid":"k2","expires_at":null}]} trailing)",
       {"k1|alice|2026-01-02 03:04:05|2026-12-31 21:00:00|r1|a@example.com",
        "k2||" + kZero + "|-||"}},
      // Names ignoring ASCII case; of several spellings the last that is not null wins, its type
      // checked; a repeated spelling keeps its first place and takes its last value.
      {R"({"Users":[{"UUID":"a","Router_Name":"r","EMAIL":"e"}]})", {"a|r|" + kZero + "|-||e"}},
      {R"({"users":[{"uuid":5,"UUID":"a","Uuid":null}]})", {"a||" + kZero + "|-||"}},
      {R"({"users":[{"uuid":"a","uuid":null}]})", {"||" + kZero + "|-||"}},
      {R"({"users":[{"uuid":"a","UUID":"b","uuid":"c"}]})", {"b||" + kZero + "|-||"}},
      {R"({"users":[{"uuid":"a","UUID":5}]})",
       {R"(error: json: cannot decode member "uuid": expected string, got number)"}},
      {R"({"users":[{"uuid":"a","created_at":1,"router_name":[2]}]})",
       {R"(error: json: cannot decode member "router_name": expected string, got array)"}},
      {R"({"users":[{"uuid":"a","is_active":"yes"}]})",
       {R"(error: json: cannot decode member "is_active": expected bool, got string)"}},
      {R"({"users":[{"uuid":"a","expires_at":"tomorrow"}]})",
       {R"(error: parsing time "tomorrow" as RFC 3339)"}},
      {R"({"users":[{"uuid":"a","created_at":{"t":"2026-01-02T03:04:05Z"}}]})",
       {R"(error: json: cannot decode member "created_at": expected string, got object)"}},
      // A null key is a zero key; unknown members are skipped however deep.
      {R"({"users":[null,{"uuid":"b","x":{"uuid":5,"y":[[{"users":1}]]}}]})",
       {"||" + kZero + "|-||", "b||" + kZero + "|-||"}},
      // Lists: the same rules, a list replaced whole, bad or not.
      {R"({"users":[{"uuid":"a"}],"USERS":[{"uuid":"b"}]})", {"b||" + kZero + "|-||"}},
      {R"({"users":[{"uuid":1}],"users":[{"uuid":"b"}]})", {"b||" + kZero + "|-||"}},
      {R"({"users":{"x":[1]},"users":[{"uuid":"c"}]})", {"c||" + kZero + "|-||"}},
      {R"({"users":[{"uuid":"a"}],"Users":null})", {"a||" + kZero + "|-||"}},
      {R"({"users":[{"uuid":"a"}],"users":null})", {}},
      {R"({"users":[{"uuid":"a"}],"Users":[{"uuid":"b"}],"users":[{"uuid":"c"}]})",
       {"b||" + kZero + "|-||"}},
      {R"({"users":[{"uuid":"a"}],"Users":[{"uuid":"b"}],"Users":null})", {"a||" + kZero + "|-||"}},
      {R"({"users":[{"uuid":"a"}],"users":{}})",
       {R"(error: json: cannot decode member "users": expected array, got object)"}},
      {R"({"users":[{"uuid":"a"}],"users":"all"})",
       {R"(error: json: cannot decode member "users": expected array, got string)"}},
      {R"({"users":[1]})", {"error: json: cannot decode number into an object"}},
      {R"({"users":[{"uuid":"a"},[]]})", {"error: json: cannot decode array into an object"}},
      {"[]", {"error: json: cannot decode array into an object"}},
      {R"("x")", {"error: json: cannot decode string into an object"}},
      {"true", {"error: json: cannot decode bool into an object"}},
      // Empty lists.
      {"null", {}},
      {"{}", {}},
      {R"({"users":null})", {}},
      {R"({"users":[]})", {}},
      // Numbers the whole-body decoding refuses anywhere; tiny ones read as 0.
      {R"({"users":[{"uuid":"a"}],"size":1e999})", {"error: json: number 1e999 is out of range"}},
      {R"({"users":[{"uuid":"a"}],"size":-1e-999})", {"a||" + kZero + "|-||"}},
      // Texts: escapes, invalid UTF-8 kept as U+FFFD, the first value of the body only.
      {"{\"users\":[{\"uuid\":\"a\\u00e9\\\"\xff\"}]}",
       {"a\xC3\xA9\"\xEF\xBF\xBD||" + kZero + "|-||"}},
      {R"({"users":[{"uuid":"a"}]} {"users":5})", {"a||" + kZero + "|-||"}},
      {R"({"users":[{"uuid":")" + longText + R"("}]})",
       {"error: json: a key of the list holds more than 65536 bytes of text"}},
      // A member that is not kept may be long.
      {R"({"users":[{"uuid":"a","note":")" + longText + R"("}]})", {"a||" + kZero + "|-||"}},
      {"", {"error: EOF"}},
      {" \n\t", {"error: EOF"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rows(decodeUsersAnswer(c.body)), c.want) << c.body.substr(0, 200);
    for (std::size_t size : {1, 7}) {
      EXPECT_EQ(rows(decodeInPieces(c.body, size)), c.want)
          << size << ": " << c.body.substr(0, 200);
    }
  }
}

TEST(UsersAnswerTest, ABodyThatIsNotJsonFailsWhateverCameBefore) {
  for (std::string_view body :
       {R"({"users":[{"uuid":"a"},{"uuid":"b"})", R"({"users":[{"uuid":"a"}],"x":])",
        R"({"users":[{"uuid":1}],)", "not json"}) {
    const auto whole = decodeUsersAnswer(body);
    ASSERT_FALSE(whole) << body;
    // A fault of the JSON itself is reported before a key's bad member, as a whole body's is.
    EXPECT_TRUE(whole.error().message.starts_with("json: ")) << whole.error().message;
    EXPECT_EQ(whole.error().message.find("member"), std::string::npos) << whole.error().message;
    // The offset may differ by a token the pieces split.
    auto withoutOffset = [](const std::string& message) {
      return message.substr(0, message.find(" at offset "));
    };
    for (std::size_t size : {1, 3}) {
      const auto pieces = decodeInPieces(body, size);
      ASSERT_FALSE(pieces) << body;
      EXPECT_EQ(withoutOffset(pieces.error().message), withoutOffset(whole.error().message))
          << size << ": " << body;
    }
  }
}

}  // namespace
}  // namespace tarvo
