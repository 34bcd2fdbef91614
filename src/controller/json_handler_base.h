#pragma once
// What both decoders of the controller's answers share on Boost.JSON's parser: its options, the
// handler's common callbacks, string pieces and member names. For this folder's decoders only:
// an unnamed namespace, so each parser inlines these as if they were its file's own.
#include <boost/json/basic_parser.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "common/text.h"

namespace tarvo {
namespace {

namespace json = boost::json;

json::parse_options parseOptions() {
  json::parse_options options;
  options.max_depth = 10000;  // as deep as our peers' decoders go
  options.allow_invalid_utf8 = true;
  return options;
}

// A member name longer than this is kept cut: no name we look for is anywhere near it, and a
// name without end must not grow without end.
constexpr std::size_t kMaxKeyKept = 256;

// Handler parts shared by both decoders: limits, comments and skipped values.
struct HandlerBase {
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  std::string key;      // the pieces of the current member name
  std::string failure;  // why decoding stopped, when the handler stopped it

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    appendKey(s);
    return true;
  }
  void appendKey(json::string_view s) {
    key.append(s.data(), std::min(s.size(), kMaxKeyKept - std::min(key.size(), kMaxKeyKept)));
  }

  bool reject(json::error_code& ec, std::string why) {
    failure = std::move(why);
    ec = json::make_error_code(json::error::syntax);
    return false;
  }
};

// First piece of a string value (n counts the bytes so far): assign; later pieces append.
void takePiece(std::string& target, json::string_view s, std::size_t n) {
  if (n == s.size()) {
    target.assign(s.data(), s.size());
  } else {
    target.append(s.data(), s.size());
  }
}

bool named(std::string_view key, std::string_view name) {
  return key == name || equalsIgnoringAsciiCase(key, name);
}

}  // namespace
}  // namespace tarvo
