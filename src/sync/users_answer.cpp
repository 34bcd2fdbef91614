#include "sync/users_answer.h"

#include <boost/json/basic_parser_impl.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sync/users_answer_handler.h"

namespace tarvo {
namespace {

json::parse_options parseOptions() {
  json::parse_options options;
  options.max_depth = 10000;  // as deep as the whole-body decoding goes
  options.allow_invalid_utf8 = true;
  return options;
}

}  // namespace

struct UsersAnswerDecoder::Impl {
  explicit Impl(Sink sink) : sink(std::move(sink)) { parser.handler().sink = &this->sink; }
  Sink sink;
  json::basic_parser<UsersHandler> parser{parseOptions()};
  std::size_t consumed = 0;  // bytes of the body before the current piece

  Result<void> write(std::string_view piece, bool more) {
    if (parser.done()) return {};  // only the first value of the body counts
    json::error_code ec;
    const std::size_t used = parser.write_some(more, piece.data(), piece.size(), ec);
    if (!ec) {
      consumed += used;
      return {};
    }
    const UsersHandler& handler = parser.handler();
    if (!handler.failure.empty()) return fail(handler.failure);
    if (!more && !handler.sawValue) return fail("EOF");
    return fail("json: " + ec.message() + " at offset " + std::to_string(consumed + used));
  }
};

UsersAnswerDecoder::UsersAnswerDecoder(Sink sink)
    : impl_(std::make_unique<Impl>(std::move(sink))) {}
UsersAnswerDecoder::~UsersAnswerDecoder() = default;

Result<void> UsersAnswerDecoder::feed(std::string_view piece) { return impl_->write(piece, true); }

Result<std::optional<std::size_t>> UsersAnswerDecoder::finish() {
  if (auto ended = impl_->write({}, false); !ended) return std::unexpected(ended.error());
  const auto& lists = impl_->parser.handler().lists;
  // The last spelling whose value is not null counts.
  for (std::size_t i = lists.size(); i-- > 0;) {
    using Kind = UsersHandler::List::Kind;
    const auto& list = lists[i];
    if (list.kind == Kind::Null) continue;
    if (list.kind == Kind::Wrong) return fail(wrongTypeMessage("users", "array", list.wrongType));
    if (list.error) return fail(*list.error);
    return i;
  }
  return std::nullopt;
}

Result<std::vector<User>> decodeUsersAnswer(std::string_view body) {
  std::vector<std::vector<User>> lists;
  auto list = [&lists](std::size_t at) -> std::vector<User>& {
    if (lists.size() <= at) lists.resize(at + 1);
    return lists[at];
  };
  UsersAnswerDecoder decoder({
      .add = [&](std::size_t at, const User& user) -> Result<void> {
        list(at).push_back(user);
        return {};
      },
      .restart = [&](std::size_t at) -> Result<void> {
        list(at).clear();
        return {};
      },
  });
  if (auto fed = decoder.feed(body); !fed) return std::unexpected(fed.error());
  auto counted = decoder.finish();
  if (!counted) return std::unexpected(counted.error());
  if (!*counted) return std::vector<User>{};
  return std::move(list(**counted));
}

}  // namespace tarvo
