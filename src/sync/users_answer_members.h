#pragma once
// A key's members as the users answer's decoder collects them: one value per spelling of each
// name, the texts kept, and the messages of a value of the wrong JSON type. For that decoder
// only: an unnamed namespace, so its parser inlines these as if they were its file's own.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"

namespace tarvo {
namespace {

// The members of a key, in the order a whole-body decoding reads them (its first error wins).
enum Member : int { kUUID, kRouterName, kCreatedAt, kExpiresAt, kIsActive, kRouterID, kEmail };
constexpr std::array<std::string_view, 7> kMemberNames = {
    "uuid", "router_name", "created_at", "expires_at", "is_active", "router_id", "email"};
constexpr int kNoMember = -1;

// A value of a key's member: text, a bool, null, or a JSON type the member may not have.
struct Field {
  enum class Kind : std::uint8_t { Null, Text, Bool, Wrong } kind = Kind::Null;
  std::string text;
  bool flag = false;
  std::string_view wrongType;  // "number", "bool", "string", "array" or "object"
};

// The values of one member of a key, one per spelling of its name, in order of the spelling's
// first appearance: a repeated spelling keeps its place and takes the later value.
class MemberValues {
 public:
  void reset() { used_ = 0; }
  // The value of this spelling, emptied for the value that follows.
  Field& take(std::string_view name) {
    for (std::size_t i = 0; i < used_; ++i) {
      if (spellings_[i].name == name) return empty(spellings_[i].value);
    }
    if (used_ == spellings_.size()) spellings_.emplace_back();
    Spelling& added = spellings_[used_++];
    added.name.assign(name);
    return empty(added.value);
  }
  // The last value that is not null, or nullptr.
  const Field* winner() const {
    for (std::size_t i = used_; i-- > 0;) {
      if (spellings_[i].value.kind != Field::Kind::Null) return &spellings_[i].value;
    }
    return nullptr;
  }
  Field* mutableWinner() { return const_cast<Field*>(winner()); }

 private:
  struct Spelling {
    std::string name;
    Field value;
  };
  static Field& empty(Field& field) {
    field.kind = Field::Kind::Null;
    return field;
  }
  std::vector<Spelling> spellings_;  // kept between keys for their capacity
  std::size_t used_ = 0;
};

std::string wrongTypeMessage(std::string_view name, std::string_view expected,
                             std::string_view got) {
  return "json: cannot decode member \"" + std::string(name) + "\": expected " +
         std::string(expected) + ", got " + std::string(got);
}

std::string notAnObject(std::string_view got) {
  return "json: cannot decode " + std::string(got) + " into an object";
}

// Invalid UTF-8 is kept as U+FFFD, as the whole-body decoding does; plain ASCII is copied as is.
void keepText(std::string& field, std::string_view raw) {
  if (std::ranges::all_of(raw, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    field.assign(raw);
  } else {
    field = replaceInvalidUtf8(raw);
  }
}

}  // namespace
}  // namespace tarvo
