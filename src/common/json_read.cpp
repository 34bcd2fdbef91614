/*
 * Turns JSON text into boost::json values and reads the members of a record out of them. The parse
 * functions all go through parseFirst, which drives Boost's event parser; PreciseHandler gathers
 * the pieces of each token and pushes finished values on a value_stack, from which the whole tree
 * is released at the end. Doubles are read again from their text by readJsonDouble.
 * JsonObjectReader only points into the parsed value, so that value must outlive the reader and
 * every pointer it hands out. Its first error silences later reads until the caller asks for
 * result().
 */
#include "common/json_read.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <charconv>
#include <climits>
#include <cmath>

#include "common/text.h"
#include "common/utf8.h"

namespace tarvo {

namespace {

namespace json = boost::json;

// Go's decoder allows 10000 levels; the parser keeps its own stack, so this costs no recursion.
constexpr std::size_t kMaxDepth = 10000;

// Decimal exponent of the leading significant digit of a JSON number text ("0.05e3" -> 1), used
// only to tell overflow from underflow; huge exponents saturate.
long leadingExponent(std::string_view text) {
  std::size_t i = text.starts_with('-') ? 1 : 0;
  long position = 0;  // exponent of the digit at i
  bool found = false;
  const std::size_t point = text.find('.');
  const std::size_t e = text.find_first_of("eE");
  const std::size_t mantissaEnd = e == std::string_view::npos ? text.size() : e;
  // Without a point, integerEnd equals mantissaEnd and the second loop has nothing to scan.
  // "123e5" stops at k = 0 with position 3 - 0 - 1 = 2, and the exponent makes it 7.
  const std::size_t integerEnd = std::min(point, mantissaEnd);
  for (std::size_t k = i; k < integerEnd && !found; ++k) {
    if (text[k] != '0') {
      position = static_cast<long>(integerEnd - k) - 1;
      found = true;
    }
  }
  // In "0.05e3" the point is at 1 and the 5 at 3, so position is -2 and the result -2 + 3 = 1.
  for (std::size_t k = integerEnd + 1; k < mantissaEnd && !found; ++k) {
    if (text[k] != '0') {
      position = -static_cast<long>(k - integerEnd);
      found = true;
    }
  }
  // Returns before the written exponent is added: LONG_MIN plus a negative exponent would
  // overflow.
  if (!found) return LONG_MIN;  // zero
  long exponent = 0;
  if (e != std::string_view::npos) {
    std::size_t k = e + 1;
    const bool negative = k < text.size() && text[k] == '-';
    if (k < text.size() && (text[k] == '-' || text[k] == '+')) ++k;
    // Capping at every digit keeps the product small, so an exponent of any length cannot
    // overflow.
    for (; k < text.size(); ++k) exponent = std::min(exponent * 10 + (text[k] - '0'), 100000L);
    if (negative) exponent = -exponent;
  }
  return position + exponent;
}

// Builds the value like Boost's own parser but parses doubles from their text with correct
// rounding (Boost 1.81 can be off in the last bits) and replaces invalid UTF-8 in strings.
struct PreciseHandler {
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  // The stack must be reset before parsing and released only after a complete document. `text` is
  // empty between tokens: each handler that ends a key, string or number clears it, or its bytes
  // would leak into the next token.
  json::value_stack stack;
  std::string text;     // the pieces of the current key, string or number
  std::string failure;  // our own error, reported instead of the parser's

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  bool on_object_end(std::size_t n, json::error_code&) {
    // Folds the top n key and value pairs of the stack into one object, which then is itself an
    // element for the enclosing container.
    stack.push_object(n);
    return true;
  }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t n, json::error_code&) {
    stack.push_array(n);
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    text.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    text.append(s.data(), s.size());
    // Invalid bytes are replaced only once the pieces are joined, since a multi-byte character may
    // be split between two of them.
    stack.push_key(replaceInvalidUtf8(text));
    text.clear();
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    text.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    text.append(s.data(), s.size());
    stack.push_string(replaceInvalidUtf8(text));
    text.clear();
    return true;
  }
  bool on_number_part(json::string_view s, json::error_code&) {
    text.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    // The parser has already computed the integer; pieces gathered by on_number_part are only
    // dropped.
    text.clear();
    stack.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    text.clear();
    stack.push_uint64(u);
    return true;
  }
  // The parser's own double is ignored. `s` is just the last piece of the number, so it is joined
  // to the earlier ones before reading.
  bool on_double(double, json::string_view s, json::error_code& ec) {
    text.append(s.data(), s.size());
    auto value = readJsonDouble(text);
    if (!value) {
      failure = value.error().message;
      // Returning false must come with an error code set. This code only stops the parser:
      // parseFirst reports `failure` in its place.
      ec = json::error::syntax;
      return false;
    }
    text.clear();
    stack.push_double(*value);
    return true;
  }
  bool on_bool(bool b, json::error_code&) {
    stack.push_bool(b);
    return true;
  }
  bool on_null(json::error_code&) {
    stack.push_null();
    return true;
  }
  // The handler interface demands these two, but comments in the text are refused because the
  // allow_comments option stays at its default, off.
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

bool isBlank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Parses the first value of `text`; `consumed` gets the number of bytes it took.
Result<json::value> parseFirst(std::string_view text, std::size_t& consumed,
                               json::storage_ptr storage = {}) {
  if (isBlank(text)) return fail("EOF");
  json::parse_options options;
  options.max_depth = kMaxDepth;
  // Lets bad bytes through to the handler, which replaces them; otherwise the parser would refuse
  // the text.
  options.allow_invalid_utf8 = true;
  json::basic_parser<PreciseHandler> parser(options, json::storage_ptr());
  // Sets where the value's memory comes from, so it has to happen before the first event.
  parser.handler().stack.reset(std::move(storage));
  json::error_code ec;
  // `false` says that no more input follows, so a cut-off text such as `{"a":` is an error and not
  // a wait for more. Parsing stops after the first value.
  consumed = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    const std::string& failure = parser.handler().failure;
    if (!failure.empty()) return fail(failure);
    return fail("json: " + ec.message() + " at offset " + std::to_string(consumed));
  }
  return parser.handler().stack.release();
}

}  // namespace

Result<double> readJsonDouble(std::string_view text) {
  double value = 0;
  const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars gives this one status for both too large and too small, and leaves `value`
  // unchanged, so the size is judged from the text. "1e400" has leading exponent 400 and fails;
  // "-1e-400" has -400 and becomes -0.0, keeping its sign.
  if (status == std::errc::result_out_of_range) {
    if (leadingExponent(text) > 0)
      return fail("json: number " + std::string(text) + " is out of range");
    return text.starts_with('-') ? -0.0 : 0.0;
  }
  // A number followed by other characters counts as unreadable too, since the whole text must be
  // used up.
  if (status != std::errc() || end != text.data() + text.size()) {
    return fail("json: cannot read number " + std::string(text));
  }
  return value;
}

Result<json::value> parseJsonBody(std::string_view body) {
  std::size_t consumed = 0;
  return parseFirst(body, consumed);
}

// A storage_ptr made from a plain resource pointer does not own the resource, which must then
// outlive the returned value.
Result<json::value> parseJsonBody(std::string_view body, json::storage_ptr storage) {
  std::size_t consumed = 0;
  return parseFirst(body, consumed, std::move(storage));
}

Result<json::value> parseJson(std::string_view text) {
  std::size_t consumed = 0;
  auto value = parseFirst(text, consumed);
  // `{} ` passes and `{} x` fails. The check runs only after a successful parse, so a parse error
  // is returned as it is.
  if (value && !isBlank(text.substr(consumed))) {
    return fail("json: unexpected data after the value at offset " + std::to_string(consumed));
  }
  return value;
}

std::string_view jsonTypeName(const json::value& value) {
  switch (value.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  return "value";
}

// A null record leaves object_ null without an error, which makes every lookup find nothing.
JsonObjectReader::JsonObjectReader(const json::value& record) {
  if (record.is_object()) {
    object_ = &record.get_object();
  } else if (!record.is_null()) {
    fail("json: cannot decode " + std::string(jsonTypeName(record)) + " into an object");
  }
}

// Works even while an error is held, unlike member(). In `{"ID":1,"id":null,"Id":2}` a search for
// "id" gives 2, so the loop cannot stop at the first match.
const json::value* JsonObjectReader::find(std::string_view name) const {
  if (object_ == nullptr) return nullptr;
  const json::value* found = nullptr;
  // Members are decoded in their order, so a later match overrides an earlier one; null changes
  // nothing.
  for (const auto& m : *object_) {
    const std::string_view key(m.key().data(), m.key().size());
    if (!m.value().is_null() && equalsIgnoringAsciiCase(key, name)) found = &m.value();
  }
  return found;
}

const json::value* JsonObjectReader::member(std::string_view name) const {
  return failed() ? nullptr : find(name);
}

void JsonObjectReader::wrongType(std::string_view name, std::string_view expected,
                                 const json::value& got) {
  fail("json: cannot decode member \"" + std::string(name) + "\": expected " +
       std::string(expected) + ", got " + std::string(jsonTypeName(got)));
}

JsonObjectReader& JsonObjectReader::read(std::string_view name, std::string& out) {
  // Cleared before the lookup, so a reused variable never keeps an old value when the member is
  // absent or an error is held. The other overloads do the same.
  out.clear();
  const json::value* v = member(name);
  if (v == nullptr) return *this;
  if (!v->is_string()) {
    wrongType(name, "string", *v);
  } else {
    out.assign(v->get_string().data(), v->get_string().size());
  }
  return *this;
}

JsonObjectReader& JsonObjectReader::read(std::string_view name, std::int64_t& out) {
  out = 0;
  const json::value* v = member(name);
  if (v == nullptr) return *this;
  if (v->is_int64()) {
    out = v->get_int64();
  } else if (v->is_uint64() || v->is_double()) {
    fail("json: cannot decode member \"" + std::string(name) + "\": not a 64-bit integer");
  } else {
    wrongType(name, "number", *v);
  }
  return *this;
}

JsonObjectReader& JsonObjectReader::read(std::string_view name, bool& out) {
  out = false;
  const json::value* v = member(name);
  if (v == nullptr) return *this;
  if (!v->is_bool()) {
    wrongType(name, "bool", *v);
  } else {
    out = v->get_bool();
  }
  return *this;
}

JsonObjectReader& JsonObjectReader::read(std::string_view name, double& out) {
  out = 0;
  const json::value* v = member(name);
  if (v == nullptr) return *this;
  if (v->is_double()) {
    out = v->get_double();
  } else if (v->is_int64()) {
    // Integers beyond 2^53 may be rounded here.
    out = static_cast<double>(v->get_int64());
  } else if (v->is_uint64()) {
    out = static_cast<double>(v->get_uint64());
  } else {
    wrongType(name, "number", *v);
  }
  return *this;
}

const json::object* JsonObjectReader::object(std::string_view name) {
  const json::value* v = member(name);
  if (v == nullptr) return nullptr;
  if (!v->is_object()) {
    wrongType(name, "object", *v);
    return nullptr;
  }
  return &v->get_object();
}

const json::array* JsonObjectReader::array(std::string_view name) {
  const json::value* v = member(name);
  if (v == nullptr) return nullptr;
  if (!v->is_array()) {
    wrongType(name, "array", *v);
    return nullptr;
  }
  return &v->get_array();
}

// Keeps the first error only, so the message names the earliest problem. Within the class this
// name hides the free fail(), which returns an error where this one stores it.
void JsonObjectReader::fail(std::string message) {
  if (!error_) error_ = Error{std::move(message)};
}

Result<void> JsonObjectReader::result() const {
  if (error_) return std::unexpected(*error_);
  return {};
}

// Both a missing member and a bad time give nullopt; only the reader's error state tells them
// apart.
std::optional<TimePoint> readTime(JsonObjectReader& reader, std::string_view name) {
  std::optional<std::string> text;
  reader.read(name, text);
  if (!text) return std::nullopt;
  auto time = parseRfc3339(*text);
  if (!time) reader.fail("parsing time \"" + *text + "\" as RFC 3339");
  return time;
}

}  // namespace tarvo
