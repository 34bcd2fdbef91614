#pragma once
// Our byte-exact JSON writer. Compact ({"a":1}) or indented by two spaces per level with
// "name": value members, "[]"/"{}" for empty containers and no line break at the end.
// Strings: the usual escapes, plus <, >, & as \u003c \u003e \u0026 and U+2028/U+2029 as
// \u2028/\u2029; other non-ASCII passes through as UTF-8, each invalid UTF-8 byte becomes \ufffd.
// A double that is NaN or infinite has no JSON form and is written as null.
#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo {

class JsonWriter {
 public:
  enum class Style { Compact, Indented };

  explicit JsonWriter(Style style = Style::Compact) : style_(style) {}

  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  // The next value is this member's.
  JsonWriter& key(std::string_view name);

  JsonWriter& string(std::string_view text);
  JsonWriter& integer(std::int64_t value);
  JsonWriter& unsignedInteger(std::uint64_t value);
  // Shortest round-trip form; fixed notation for 1e-6 <= |x| < 1e21, exponent form otherwise
  // with at least two exponent digits dropped to one where they start with 0 (1e-7, 1e+21).
  JsonWriter& number(double value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();

  // A parsed value; object members sorted by name in ascending byte order (sortMembers) or
  // kept in their order.
  JsonWriter& value(const boost::json::value& value, bool sortMembers = true);

  // key(name) then the value, for the common cases.
  JsonWriter& member(std::string_view name, std::string_view text) {
    return key(name).string(text);
  }
  JsonWriter& member(std::string_view name, const char* text) { return key(name).string(text); }
  JsonWriter& member(std::string_view name, std::int64_t value) { return key(name).integer(value); }
  JsonWriter& member(std::string_view name, int value) { return key(name).integer(value); }
  JsonWriter& member(std::string_view name, bool value) { return key(name).boolean(value); }
  JsonWriter& member(std::string_view name, double value) { return key(name).number(value); }

  // An object of string members, the same bytes as beginObject(), member() for each and
  // endObject(), written in one go: the sing-box document holds one such object per key.
  JsonWriter& stringObject(
      std::initializer_list<std::pair<std::string_view, std::string_view>> members);

  // Room for the whole output up front, when the caller can estimate it.
  void reserve(std::size_t bytes);

  // Streams the output: whenever the text held reaches `pieceBytes` before a value or a member
  // starts, it goes to `sink` and is dropped; flush() hands over the rest. The pieces joined are
  // the bytes the writer would otherwise hold.
  using Sink = std::function<void(std::string_view)>;
  void streamTo(Sink sink, std::size_t pieceBytes);
  void flush();

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void beforeValue();
  void newline();
  void flushIfFull() {
    if (sink_ && out_.size() >= pieceBytes_) flush();
  }

  struct Level {
    bool isObject;
    bool empty = true;
  };

  Style style_;
  std::string out_;
  std::vector<Level> stack_;
  bool afterKey_ = false;
  Sink sink_;
  std::size_t pieceBytes_ = 0;
};

// Appends `text` as a JSON string literal with the escaping rules above.
void appendJsonString(std::string& out, std::string_view text);

// A copy of `value` with every number turned into a double, the way a decoder without integer
// types sees a document: written back through number(), 1.0 gives 1 and 12345678901234567890
// gives 12345678901234567000.
boost::json::value toDoubles(const boost::json::value& value);

}  // namespace tarvo
