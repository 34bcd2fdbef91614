/*
 * Builds JSON text piece by piece in out_, compact or indented, and can hand it to a sink as it
 * grows. Every value starts with beforeValue, which places the comma and line break. Inside an
 * object key() does that instead and sets afterKey_, so that the value follows its name directly.
 * stack_ holds one Level per open container and gives both the indentation and whether a comma is
 * due. Closing the last container does not flush, so with a sink the tail stays in out_ until
 * flush().
 */
#include "common/json_writer.h"

#include <sys/mman.h>

#include <cstdint>

#include <array>

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>

#include "common/utf8.h"

namespace tarvo {

void JsonWriter::reserve(std::size_t bytes) {
  out_.reserve(bytes);
  // A text of megabytes (the sing-box document at 100k keys) lives in freshly mapped memory:
  // faulting it in 4 KB pages cost more than writing it. Whole 2 MB pages where the kernel
  // offers them on request; only the aligned inside of the buffer is asked for.
  constexpr std::uintptr_t kHugePage = 2 << 20;
  // From 4 MB on, a buffer holds at least one whole aligned 2 MB page wherever it starts; a
  // smaller one may hold none.
  if (out_.capacity() < 2 * kHugePage) return;
  const auto start = reinterpret_cast<std::uintptr_t>(out_.data());
  // Rounds the start up and the end down, which the mask can do because the page size is a power
  // of two. A buffer from 3 MB to 8.5 MB gives the range 4 MB to 8 MB. The advice is optional, so
  // its result is ignored.
  const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (start + out_.capacity()) & ~(kHugePage - 1);
  if (last > first) {
    (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
}

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

template <typename Integer>
void appendInteger(std::string& out, Integer value) {
  // The longest 64-bit integer takes 20 characters, sign included. to_chars writes no terminating
  // zero, hence the append up to `end`.
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

// Shortest round-trip digits of a finite double, laid out as our peers' encoder does: exponent
// form below 1e-6 and from 1e21 on, fixed notation otherwise. The fixed form is built from the
// shortest digits rather than std::to_chars(fixed), which prints the exact binary value of large
// integers (12345678901234567168 where the peers write 12345678901234567000).
void appendDouble(std::string& out, double value) {
  char buffer[32];
  const auto end =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  const std::string_view scientific(buffer, end);  // "-d.ddde+XX"
  const double magnitude = std::fabs(value);
  // Zero is kept out of the exponent form: "0e+00" goes on to the fixed layout and comes out as
  // "0", or "-0" for negative zero.
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    const std::size_t n = scientific.size();
    // Only a two-digit negative exponent with a leading zero is shortened; e-10 and e-100 stay as
    // they are. Positive ones start at e+21 here, so they have no leading zero.
    if (scientific[n - 4] == 'e' && scientific[n - 3] == '-' && scientific[n - 2] == '0') {
      out.append(scientific.substr(0, n - 2));  // e-07 -> e-7
      out.push_back(scientific[n - 1]);
    } else {
      out.append(scientific);
    }
    return;
  }

  const bool negative = scientific.front() == '-';
  const std::string_view body = scientific.substr(negative ? 1 : 0);
  const std::size_t e = body.find('e');
  std::string digits(1, body[0]);
  // With a single digit, as in "5e-01", the 'e' is at 1 and there is no fraction to copy.
  if (e > 1) digits.append(body.substr(2, e - 2));
  int exponent = std::stoi(std::string(body.substr(e + 1)));  // "+XX" or "-XX"

  if (negative) out.push_back('-');
  // 0.00012 is "1.2e-04": digits "12" and exponent -4 give "0.", three zeros and "12".
  if (exponent < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits);
    return;
  }
  // The digits before the point. 1234.5 has digits "12345" and exponent 3, so 4 go before the
  // point and "5" after it. 12345678901234567000 has 17 digits and exponent 19, so 3 zeros are
  // added and no point.
  const auto integerDigits = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= integerDigits) {
    out.append(digits);
    out.append(integerDigits - digits.size(), '0');
  } else {
    out.append(digits, 0, integerDigits);
    out.push_back('.');
    out.append(digits, integerDigits);
  }
}

// Bytes written as they are: printable ASCII but for the escaped few. A table, because every
// byte of every answer passes this test.
constexpr auto kSafeAscii = [] {
  // Entries start false, so control characters and bytes from 0x80 up leave the fast path in
  // appendJsonString.
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) {
    table[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
  return table;
}();

bool isSafeAscii(unsigned char c) { return kSafeAscii[c]; }

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  auto flush = [&] { out.append(text.substr(start, i - start)); };
  while (i < text.size()) {
    // A plain char may be negative, which would break the table lookup and the comparison with
    // 0x80.
    const auto c = static_cast<unsigned char>(text[i]);
    if (isSafeAscii(c)) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush();
      switch (c) {
        case '"':
        case '\\':
          out.push_back('\\');
          out.push_back(static_cast<char>(c));
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        // \b and \f have no case of their own: the peers' encoder writes them \u0008 and
        // \u000c (Go before 1.22; from 1.22 on Go writes \b and \f).
        default:  // other control characters and < > &
          out.append("\\u00");
          out.push_back(kHexDigits[c >> 4]);
          out.push_back(kHexDigits[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    const std::size_t length = utf8SequenceLength(text, i);
    // No valid sequence starts here. Going on by a single byte gives each bad byte its own
    // replacement and lets a valid character right after it survive.
    if (length == 0) {
      flush();
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript.
    if (length == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
      // The two characters are E2 80 A8 and E2 80 A9; the mask 0xFE drops the one bit in which
      // they differ.
      flush();
      out.append(static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      start = i += 3;
      continue;
    }
    // Other valid characters stay in the run and are copied as raw UTF-8.
    i += length;
  }
  flush();
  out.push_back('"');
}

void JsonWriter::newline() {
  if (style_ != Style::Indented) return;
  out_.push_back('\n');
  // Indents by the current depth, so containers are popped before their closing line is started
  // and pushed before their first member.
  out_.append(2 * stack_.size(), ' ');
}

// Text already in out_ is not sent here; it goes out with the first piece.
void JsonWriter::streamTo(Sink sink, std::size_t pieceBytes) {
  sink_ = std::move(sink);
  pieceBytes_ = pieceBytes;
}

void JsonWriter::flush() {
  if (!sink_ || out_.empty()) return;
  sink_(out_);
  // The text is gone once the sink returns, so the sink must finish with it during the call.
  out_.clear();
}

void JsonWriter::beforeValue() {
  flushIfFull();
  // key() has already written the comma, line break and name; a second separator here would break
  // the member.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& level = stack_.back();
  assert(!level.isObject && "a member needs key() first");
  if (!level.empty) out_.push_back(',');
  level.empty = false;
  newline();
}

JsonWriter& JsonWriter::key(std::string_view name) {
  // Catches a key outside an object and two keys in a row, but only in builds with asserts;
  // otherwise the caller must keep this order.
  assert(!stack_.empty() && stack_.back().isObject && !afterKey_);
  flushIfFull();
  Level& level = stack_.back();
  if (!level.empty) out_.push_back(',');
  level.empty = false;
  newline();
  appendJsonString(out_, name);
  out_.append(style_ == Style::Indented ? ": " : ":");
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::beginObject() {
  // Runs before the push, so that the comma and indentation belong to the enclosing container.
  beforeValue();
  out_.push_back('{');
  stack_.push_back(Level{true});
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  assert(!stack_.empty() && stack_.back().isObject && !afterKey_);
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  // An empty object stays "{}" even when indented. The flag is read before the pop because it goes
  // away with the level.
  if (!empty) newline();
  out_.push_back('}');
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  beforeValue();
  out_.push_back('[');
  stack_.push_back(Level{false});
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  assert(!stack_.empty() && !stack_.back().isObject);
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) newline();
  out_.push_back(']');
  return *this;
}

// Writes a whole object of string members without touching stack_, so it works out the indentation
// itself: at depth 1 the members get 4 spaces and the closing brace 2. Flushing is considered only
// once, before the object.
JsonWriter& JsonWriter::stringObject(
    std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  beforeValue();
  if (members.size() == 0) {
    out_.append("{}");
    return *this;
  }
  const bool indented = style_ == Style::Indented;
  const std::size_t indent = 2 * (stack_.size() + 1);  // the members' level
  out_.push_back('{');
  bool first = true;
  for (const auto& [name, text] : members) {
    if (!first) out_.push_back(',');
    first = false;
    if (indented) {
      out_.push_back('\n');
      out_.append(indent, ' ');
    }
    appendJsonString(out_, name);
    out_.append(indented ? ": " : ":");
    appendJsonString(out_, text);
  }
  if (indented) {
    out_.push_back('\n');
    out_.append(indent - 2, ' ');
  }
  out_.push_back('}');
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  beforeValue();
  appendJsonString(out_, text);
  return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t value) {
  beforeValue();
  appendInteger(out_, value);
  return *this;
}

JsonWriter& JsonWriter::unsignedInteger(std::uint64_t value) {
  beforeValue();
  appendInteger(out_, value);
  return *this;
}

JsonWriter& JsonWriter::number(double value) {
  // JSON has no infinity or NaN. This must come before beforeValue, because null() calls it too
  // and an array would get two commas.
  if (!std::isfinite(value)) return null();
  beforeValue();
  appendDouble(out_, value);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  beforeValue();
  out_.append(value ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::null() {
  beforeValue();
  out_.append("null");
  return *this;
}

// Calls itself for each nested value, so deep nesting costs call stack. sortMembers is passed down
// and applies at every level.
JsonWriter& JsonWriter::value(const boost::json::value& value, bool sortMembers) {
  switch (value.kind()) {
    case boost::json::kind::null:
      return null();
    case boost::json::kind::bool_:
      return boolean(value.get_bool());
    case boost::json::kind::int64:
      return integer(value.get_int64());
    case boost::json::kind::uint64:
      return unsignedInteger(value.get_uint64());
    case boost::json::kind::double_:
      return number(value.get_double());
    case boost::json::kind::string:
      return string(value.get_string());
    case boost::json::kind::array:
      beginArray();
      for (const auto& element : value.get_array()) this->value(element, sortMembers);
      return endArray();
    case boost::json::kind::object: {
      const auto& object = value.get_object();
      // Sorts pointers, so the members are neither copied nor moved and the source keeps its
      // order.
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(object.size());
      for (const auto& member : object) members.push_back(&member);
      if (sortMembers) {
        // std::string_view compares as unsigned bytes.
        std::stable_sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
          return std::string_view(a->key()) < std::string_view(b->key());
        });
      }
      beginObject();
      for (const auto* member : members) {
        key(member->key());
        this->value(member->value(), sortMembers);
      }
      return endObject();
    }
  }
  return *this;
}

// Copies a value with all integers turned into doubles, at any depth, for output that rounds as
// doubles do: 9007199254740993 becomes 9007199254740992. Other scalars pass through unchanged.
boost::json::value toDoubles(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::int64:
      return static_cast<double>(value.get_int64());
    case boost::json::kind::uint64:
      return static_cast<double>(value.get_uint64());
    case boost::json::kind::array: {
      boost::json::array copy;
      copy.reserve(value.get_array().size());
      for (const auto& element : value.get_array()) copy.push_back(toDoubles(element));
      return copy;
    }
    case boost::json::kind::object: {
      boost::json::object copy;
      copy.reserve(value.get_object().size());
      for (const auto& member : value.get_object()) {
        copy.emplace(member.key(), toDoubles(member.value()));
      }
      return copy;
    }
    default:
      return value;
  }
}

}  // namespace tarvo
