#pragma once
// The users answer's handler on Boost.JSON's parser: the top object, the lists of each spelling
// of "users", each key's members, and the key handed on to the sink as its object ends. Header
// only, for the one parser that takes it: an unnamed namespace, so its callbacks inline into the
// parser as if they were its file's own.
#include <boost/json/array.hpp>
#include <boost/json/basic_parser.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_read.h"
#include "common/text.h"
#include "common/time_text.h"
#include "database/users.h"
#include "sync/users_answer.h"
#include "sync/users_answer_members.h"

namespace tarvo {
namespace {

namespace json = boost::json;

// A member name longer than this is kept cut: every name we look for is far shorter.
constexpr std::size_t kMaxNameKept = 64;

class UsersHandler {
 public:
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  // One spelling of "users" in the top object and its last value.
  struct List {
    std::string name;
    enum class Kind : std::uint8_t { Null, Keys, Wrong } kind = Kind::Null;
    std::string_view wrongType;
    std::optional<std::string> error;  // its first key that does not decode
    std::size_t handed = 0;            // keys handed on since its last restart
  };

  UsersAnswerDecoder::Sink* sink = nullptr;
  std::string failure;  // why the handler stopped the parser
  bool sawValue = false;
  std::vector<List> lists;  // at most 32: the spellings of "users"

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  bool on_object_begin(json::error_code& ec) {
    sawValue = true;
    if (skipDepth_ > 0) return ++skipDepth_, true;
    if (frames_.empty()) return frames_.push_back(Frame::Top), true;
    if (frames_.back() == Frame::Keys) {
      for (auto& member : members_) member.reset();
      current_ = nullptr;
      keyText_ = 0;
      frames_.push_back(Frame::Key);
      return true;
    }
    return container("object", ec);
  }

  bool on_array_begin(json::error_code& ec) {
    sawValue = true;
    if (skipDepth_ > 0) return ++skipDepth_, true;
    if (frames_.empty()) return stop(ec, notAnObject("array"));
    if (frames_.back() == Frame::Top && list_ >= 0) {
      lists[list_].kind = List::Kind::Keys;
      keys_ = list_;
      frames_.push_back(Frame::Keys);
      return true;
    }
    return container("array", ec);
  }

  bool on_object_end(std::size_t, json::error_code& ec) { return end(ec); }
  bool on_array_end(std::size_t, json::error_code& ec) { return end(ec); }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (skipDepth_ == 0) appendName(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
    if (skipDepth_ > 0) return true;
    appendName(s);
    member_ = kNoMember;
    current_ = nullptr;
    bool ok = true;
    if (frames_.back() == Frame::Top) {
      list_ = -1;
      if (equalsIgnoringAsciiCase(name_, "users")) ok = takeList(ec);
    } else if (frames_.back() == Frame::Key) {
      for (int i = 0; i < static_cast<int>(kMemberNames.size()); ++i) {
        if (equalsIgnoringAsciiCase(name_, kMemberNames[i])) member_ = i;
      }
      if (member_ != kNoMember) current_ = &members_[member_].take(name_);
    }
    name_.clear();
    return ok;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code& ec) {
    sawValue = true;
    if (!keepsText()) return true;
    return collectText(s, ec);
  }
  bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
    sawValue = true;
    if (keepsText()) {
      if (!collectText(s, ec)) return false;
      keyText_ += text_.size();
      current_->kind = Field::Kind::Text;
      keepText(current_->text, text_);
      text_.clear();
      return true;
    }
    return scalar("string", ec);
  }

  bool on_number_part(json::string_view s, json::error_code& ec) {
    sawValue = true;
    return collectNumber(s, ec);
  }
  bool on_int64(std::int64_t, json::string_view, json::error_code& ec) {
    text_.clear();
    return scalar("number", ec);
  }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code& ec) {
    text_.clear();
    return scalar("number", ec);
  }
  bool on_double(double, json::string_view s, json::error_code& ec) {
    sawValue = true;
    // What the whole-body decoding refuses anywhere in the body (beyond the double range).
    if (!collectNumber(s, ec)) return false;
    auto value = readJsonDouble(text_);
    text_.clear();
    if (!value) return stop(ec, value.error().message);
    return scalar("number", ec);
  }

  bool on_bool(bool b, json::error_code& ec) {
    sawValue = true;
    if (skipDepth_ == 0 && current_ != nullptr && member_ == kIsActive) {
      current_->kind = Field::Kind::Bool;
      current_->flag = b;
      return true;
    }
    return scalar("bool", ec);
  }

  bool on_null(json::error_code& ec) {
    sawValue = true;
    // A null member is a null value (already so); a null key is a zero key.
    if (skipDepth_ > 0 || frames_.empty() || frames_.back() != Frame::Keys) return true;
    for (auto& member : members_) member.reset();
    return handOn(ec);
  }

 private:
  enum class Frame : std::uint8_t { Top, Keys, Key };

  bool stop(json::error_code& ec, std::string why) {
    failure = std::move(why);
    ec = json::make_error_code(json::error::syntax);
    return false;
  }

  void appendName(json::string_view s) {
    name_.append(s.data(), std::min(s.size(), kMaxNameKept - std::min(name_.size(), kMaxNameKept)));
  }

  // The list of this spelling of "users", emptied for the value that follows.
  bool takeList(json::error_code& ec) {
    for (std::size_t i = 0; i < lists.size(); ++i) {
      List& list = lists[i];
      if (list.name != name_) continue;
      if (list.handed > 0) {
        if (auto restarted = sink->restart(i); !restarted) {
          return stop(ec, restarted.error().message);
        }
      }
      std::string name = std::move(list.name);
      list = List();
      list.name = std::move(name);
      list_ = static_cast<int>(i);
      return true;
    }
    lists.emplace_back().name = name_;
    list_ = static_cast<int>(lists.size() - 1);
    return true;
  }

  // Whether the string being read is a key's text member, kept until it ends.
  bool keepsText() const { return skipDepth_ == 0 && current_ != nullptr && member_ != kIsActive; }

  bool collectText(json::string_view s, json::error_code& ec) {
    if (keyText_ + text_.size() + s.size() > kMaxUserText) {
      return stop(ec, "json: a key of the list holds more than " + std::to_string(kMaxUserText) +
                          " bytes of text");
    }
    text_.append(s.data(), s.size());
    return true;
  }
  bool collectNumber(json::string_view s, json::error_code& ec) {
    if (text_.size() + s.size() > kMaxUserText) {
      return stop(ec, "json: a number of the key list is longer than " +
                          std::to_string(kMaxUserText) + " bytes");
    }
    text_.append(s.data(), s.size());
    return true;
  }

  // A value that is an object or an array (not a key or a list, which the callers take).
  bool container(std::string_view type, json::error_code& ec) {
    skipDepth_ = 1;
    return misplaced(type, ec);
  }

  // A string, number or bool that is no member's text or flag.
  bool scalar(std::string_view type, json::error_code& ec) {
    if (skipDepth_ > 0) return true;
    if (frames_.empty()) return stop(ec, notAnObject(type));
    return misplaced(type, ec);
  }

  // A value of `type` where it is not wanted: an error of a list or of a member, or nothing.
  bool misplaced(std::string_view type, json::error_code&) {
    switch (frames_.back()) {
      case Frame::Top:
        if (list_ >= 0) {
          lists[list_].kind = List::Kind::Wrong;
          lists[list_].wrongType = type;
        }
        return true;
      case Frame::Keys:
        if (!lists[keys_].error) lists[keys_].error = notAnObject(type);
        return true;
      case Frame::Key:
        if (current_ != nullptr) {
          current_->kind = Field::Kind::Wrong;
          current_->wrongType = type;
        }
        return true;
    }
    return true;
  }

  bool end(json::error_code& ec) {
    if (skipDepth_ > 0) {
      --skipDepth_;
      return true;
    }
    const Frame ended = frames_.back();
    frames_.pop_back();
    if (ended == Frame::Key) {
      current_ = nullptr;
      return handOn(ec);
    }
    return true;
  }

  // The key whose members were just read: to the sink, or its list's first error.
  bool handOn(json::error_code& ec) {
    List& list = lists[keys_];
    if (list.error) return true;  // this list fails; only another one could still count
    if (auto error = check()) {
      list.error = std::move(*error);
      return true;
    }
    auto text = [this](int member, std::string& out) {
      Field* field = members_[member].mutableWinner();
      if (field != nullptr && field->kind == Field::Kind::Text) {
        out.swap(field->text);  // the field's text is read once: no copy
      } else {
        out.clear();
      }
    };
    text(kUUID, user_.UUID);
    text(kRouterName, user_.RouterName);
    user_.CreatedAt = time(kCreatedAt).value_or(zeroTime());
    user_.ExpiresAt = time(kExpiresAt);  // none: never expires, as a key created without one
    user_.IsActive = true;               // every listed key becomes active, whatever the panel says
    text(kRouterID, user_.RouterID);
    text(kEmail, user_.Email);
    if (auto added = sink->add(static_cast<std::size_t>(keys_), user_); !added) {
      return stop(ec, added.error().message);
    }
    ++list.handed;
    return true;
  }

  std::optional<TimePoint> time(int member) const {
    const Field* field = members_[member].winner();
    if (field == nullptr || field->kind != Field::Kind::Text) return std::nullopt;
    return parseRfc3339(field->text);
  }

  // The first error of the key's members, in the order a whole-body decoding reads them.
  std::optional<std::string> check() const {
    for (int i = 0; i < static_cast<int>(members_.size()); ++i) {
      const Field* field = members_[i].winner();
      if (field == nullptr) continue;
      if (field->kind == Field::Kind::Wrong) {
        return wrongTypeMessage(kMemberNames[i], i == kIsActive ? "bool" : "string",
                                field->wrongType);
      }
      if ((i == kCreatedAt || i == kExpiresAt) && !parseRfc3339(field->text)) {
        return "parsing time \"" + field->text + "\" as RFC 3339";
      }
    }
    return std::nullopt;
  }

  std::vector<Frame> frames_;
  int skipDepth_ = 0;
  int list_ = -1;             // the list whose "users" member is being read
  int keys_ = -1;             // the list whose keys are being read
  int member_ = kNoMember;    // the key's member being read
  Field* current_ = nullptr;  // where its value goes
  std::array<MemberValues, 7> members_;
  std::size_t keyText_ = 0;  // text bytes of the key being read
  User user_;
  std::string name_;  // the pieces of the current member name
  std::string text_;  // the pieces of the current kept text or number
};

}  // namespace
}  // namespace tarvo
