#pragma once
// Strict decoding of JSON bodies into records, matching how our peers decode them:
// - numbers: integer text that fits int64 (else uint64) stays an integer, anything else is a
//   correctly rounded double; a number beyond the double range is an error, one below it is 0;
// - invalid UTF-8 inside strings is accepted and each bad byte replaced by U+FFFD;
// - nesting up to 10000 levels.
// A record is an object; null decodes to the zero record; members a record does not know are
// ignored; an absent or null member gives the zero value; a member of another JSON type is an
// error.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/time_text.h"

namespace tarvo {

// The first JSON value of a request or answer body; whatever follows it is not read. An empty or
// blank body gives the error "EOF"; malformed JSON the parser's message.
Result<boost::json::value> parseJsonBody(std::string_view body);
// The same, with the value's memory taken from `storage` (a monotonic resource for a large answer
// that is read once and dropped).
Result<boost::json::value> parseJsonBody(std::string_view body, boost::json::storage_ptr storage);

// A text that must hold exactly one JSON value (white space around it is allowed).
Result<boost::json::value> parseJson(std::string_view text);

// The value of the text of a JSON number that is not an integer, correctly rounded: beyond the
// double range an error, below it 0. Decoders that read JSON as it arrives check numbers with it,
// so that they refuse what parseJsonBody refuses.
Result<double> readJsonDouble(std::string_view text);

// Reads the members of one record. The first error is kept and later reads do nothing.
// A member is found by its exact name or, failing that, by a name equal to it ignoring ASCII case;
// of several such members the last one that is not null counts.
//
//   std::string uuid; std::int64_t limit = 0;
//   JsonObjectReader reader(body);
//   reader.read("uuid", uuid).read("limit", limit);
//   if (auto ok = reader.result(); !ok) return ...;
class JsonObjectReader {
 public:
  // `record` must be an object, or null (every member absent); other types set the error.
  explicit JsonObjectReader(const boost::json::value& record);
  explicit JsonObjectReader(const boost::json::object& record) : object_(&record) {}

  JsonObjectReader& read(std::string_view name, std::string& out);
  // Integer text only: 1.0, 1e2 and numbers beyond int64 are errors.
  JsonObjectReader& read(std::string_view name, std::int64_t& out);
  JsonObjectReader& read(std::string_view name, bool& out);
  // Any number.
  JsonObjectReader& read(std::string_view name, double& out);
  // Absent or null gives std::nullopt.
  template <typename T>
  JsonObjectReader& read(std::string_view name, std::optional<T>& out) {
    out.reset();
    if (failed() || find(name) == nullptr) return *this;
    return read(name, out.emplace());
  }

  // The member for the caller to decode (nested records, lists, times); nullptr when absent or
  // null.
  const boost::json::value* find(std::string_view name) const;
  // A nested object or array member; nullptr when absent, null or of another type (an error).
  const boost::json::object* object(std::string_view name);
  const boost::json::array* array(std::string_view name);

  // Records the caller's own decoding error (a bad time text, say) unless one is held already.
  void fail(std::string message);
  bool failed() const { return error_.has_value(); }
  Result<void> result() const;

 private:
  // The member, or nullptr (absent/null, or an error is already held).
  const boost::json::value* member(std::string_view name) const;
  void wrongType(std::string_view name, std::string_view expected, const boost::json::value& got);

  const boost::json::object* object_ = nullptr;
  std::optional<Error> error_;
};

// A time member: absent or null gives nullopt; anything but RFC 3339 text is an error held by
// the reader.
std::optional<TimePoint> readTime(JsonObjectReader& reader, std::string_view name);

// The JSON type name of a value as error messages use it: "string", "number", "bool", "array",
// "object" or "null".
std::string_view jsonTypeName(const boost::json::value& value);

}  // namespace tarvo
