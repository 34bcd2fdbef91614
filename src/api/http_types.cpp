/*
 * Decodes percent-escaped text, looks values up in a request and builds the JSON error answer.
 * Each lookup walks its pairs in order and returns the first usable match. The views from param()
 * and header() point into the Request, so they hold only while it lives unchanged; queryParam()
 * returns its own decoded copy.
 */
#include "api/http_types.h"

#include <algorithm>
#include <cctype>

#include "common/json_writer.h"
#include "common/text.h"

namespace tarvo {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text, bool plusAsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must be there: in "%4" i + 2 equals the size and decoding fails, while "%41"
      // passes and gives 4 * 16 + 1 = 65, "A".
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hexValue(text[i + 1]);
      int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string_view Request::param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return {};
}

std::optional<std::string> Request::queryParam(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    std::size_t eq = pair.find('=');
    auto key = percentDecode(pair.substr(0, eq), true);
    if (!key || *key != name) continue;
    // A bare name counts as present with an empty value, so "?a" and "?a=" give the same result.
    if (eq == std::string_view::npos) return std::string{};
    auto value = percentDecode(pair.substr(eq + 1), true);
    // A value with a bad escape is passed over and the search goes on: "a=%zz&a=1" gives "1".
    if (value) return value;
  }
  return std::nullopt;
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringAsciiCase(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

Response Response::error(int status, std::string_view message) {
  JsonWriter writer;
  writer.beginObject().member("error", message).endObject();
  return json(status, writer.take());
}

}  // namespace tarvo
