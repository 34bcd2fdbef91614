// The panel's key list answer: decoded as it arrives, in pieces of any size, it must give what a
// decoding of the whole body into a tree gives (the reference below): the same keys, or an error
// in both. A piece boundary may fall anywhere, inside a member name, a string or a number.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "common/json_read.h"
#include "sync/users_answer.h"

namespace {

using tarvo::Result;
using tarvo::User;

Result<User> referenceUser(const boost::json::value& element) {
  tarvo::JsonObjectReader reader(element);
  User user;
  bool listedActive = false;
  reader.read("uuid", user.UUID).read("router_name", user.RouterName);
  user.CreatedAt = tarvo::readTime(reader, "created_at").value_or(tarvo::zeroTime());
  user.ExpiresAt = tarvo::readTime(reader, "expires_at");
  reader.read("is_active", listedActive).read("router_id", user.RouterID).read("email", user.Email);
  if (auto ok = reader.result(); !ok) return std::unexpected(ok.error());
  user.IsActive = true;
  return user;
}

Result<std::vector<User>> reference(std::string_view body) {
  auto parsed = tarvo::parseJsonBody(body);
  if (!parsed) return std::unexpected(parsed.error());
  tarvo::JsonObjectReader reader(*parsed);
  const boost::json::array* list = reader.array("users");
  if (auto ok = reader.result(); !ok) return std::unexpected(ok.error());
  std::vector<User> users;
  if (list == nullptr) return users;
  for (const auto& element : *list) {
    auto user = referenceUser(element);
    if (!user) return std::unexpected(user.error());
    users.push_back(std::move(*user));
  }
  return users;
}

Result<std::vector<User>> inPieces(std::string_view body, std::size_t size) {
  std::vector<std::vector<User>> lists(32);
  tarvo::UsersAnswerDecoder decoder({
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte sets the piece size (1 to 64 bytes); the rest is the answer.
  const std::size_t pieceSize = data[0] % 64 + 1;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto whole = reference(body);
  auto pieces = inPieces(body, pieceSize);
  // Texts over the decoder's cap are refused on purpose; the fuzzer's inputs stay below it.
  if (whole.has_value() != pieces.has_value()) std::abort();
  if (whole && *whole != *pieces) std::abort();
  return 0;
}
