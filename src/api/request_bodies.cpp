/*
 * Decodes JSON request bodies into plain records, or into an error. Each decoder parses the body,
 * pulls members through a JsonObjectReader and looks at the reader's result after the reads, so
 * chained reads need no checks of their own and a record is returned only when the reader reports
 * no failure. Lists go through decodeList, which hands each element to a decoder for one record;
 * if one element fails, those decoded before it are dropped too.
 */
#include "api/request_bodies.h"

#include "common/json_read.h"
#include "common/time_text.h"

namespace tarvo {
namespace {

// One element of the batch: every member of the key record is type-checked, as the panel sends
// whole records, but only the key, expiry, router and e-mail are used.
Result<BatchKey> decodeBatchKey(const boost::json::value& element) {
  JsonObjectReader reader(element);
  BatchKey key;
  // Sinks for members whose type is checked but whose value is dropped.
  std::string ignoredText;
  bool ignoredFlag = false;
  reader.read("uuid", key.UUID).read("router_name", ignoredText);
  (void)readTime(reader, "created_at");
  key.ExpiresAt = readTime(reader, "expires_at");
  reader.read("is_active", ignoredFlag).read("router_id", key.RouterID).read("email", key.Email);
  if (auto ok = reader.result(); !ok) return std::unexpected(ok.error());
  return key;
}

Result<PushedStat> decodePushedStat(const boost::json::value& element) {
  PushedStat record;
  JsonObjectReader item(element);
  item.read("uuid", record.uuid).read("domain", record.domain).read("bytes", record.bytes);
  // The text is parsed only to refuse a malformed one, and the parsed time is dropped. A reader
  // that has already failed skips the parse, since `timestamp` may then hold nothing from the
  // body.
  if (item.find("timestamp") != nullptr) {
    std::string timestamp;
    item.read("timestamp", timestamp);
    if (!item.failed() && !parseRfc3339(timestamp)) item.fail("bad timestamp");
  }
  if (auto ok = item.result(); !ok) return std::unexpected(ok.error());
  return record;
}

// {"<member>": [elements]}, each element decoded by `decode`; an absent or null list is empty and
// the first element that fails fails the whole body.
template <typename Record>
Result<std::vector<Record>> decodeList(std::string_view body, std::string_view member,
                                       Result<Record> (*decode)(const boost::json::value&)) {
  auto parsed = parseJsonBody(body);
  if (!parsed) return std::unexpected(parsed.error());
  JsonObjectReader reader(*parsed);
  const boost::json::array* elements = reader.array(member);
  if (auto ok = reader.result(); !ok) return std::unexpected(ok.error());
  std::vector<Record> records;
  // Tested after the reader's result, so a null pointer here means an absent or null member, not
  // one of the wrong type.
  if (elements == nullptr) return records;
  records.reserve(elements->size());
  for (const auto& element : *elements) {
    auto record = decode(element);
    if (!record) return std::unexpected(record.error());
    records.push_back(std::move(*record));
  }
  return records;
}

}  // namespace

Result<User> decodeNewUser(std::string_view body) {
  auto parsed = parseJsonBody(body);
  if (!parsed) return std::unexpected(parsed.error());
  User user;
  JsonObjectReader reader(*parsed);
  reader.read("uuid", user.UUID).read("router_id", user.RouterID).read("email", user.Email);
  user.ExpiresAt = readTime(reader, "expires_at");
  if (auto ok = reader.result(); !ok) return std::unexpected(ok.error());
  return user;
}

Result<std::vector<BatchKey>> decodeBatch(std::string_view body) {
  return decodeList(body, "users", decodeBatchKey);
}

Result<RouterUpdate> decodeRouterUpdate(std::string_view body) {
  auto parsed = parseJsonBody(body);
  if (!parsed) return std::unexpected(parsed.error());
  RouterUpdate update;
  JsonObjectReader reader(*parsed);
  reader.read("name", update.name).read("metadata", update.metadata);
  if (auto ok = reader.result(); !ok) return std::unexpected(ok.error());
  return update;
}

Result<std::vector<PushedStat>> decodePushedStats(std::string_view body) {
  return decodeList(body, "stats", decodePushedStat);
}

}  // namespace tarvo
