// The decoding of a /connections answer: a handler on Boost.JSON's parser that hands on each
// connection as its object ends, within the answer's limits.
#include "controller/controller.h"

#include <boost/json/basic_parser_impl.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "controller/json_handler_base.h"

namespace tarvo {
namespace {

class ConnectionsHandler : public HandlerBase {
 public:
  // The totals; the connections go to `onConnection`, each as its object ends.
  ClashConnections out;
  const ConnectionVisitor* onConnection = nullptr;
  ConnectionsLimits limits;
  bool overLimit = false;

  // Stops decoding because the answer holds more than it may.
  bool refuse(json::error_code& ec, std::string why) {
    overLimit = true;
    return reject(ec, std::move(why));
  }

  bool on_object_begin(json::error_code& ec) {
    if (skipDepth_ > 0) return ++skipDepth_, true;
    if (frames_.empty()) return frames_.push_back(Frame::Top), true;
    switch (frames_.back()) {
      case Frame::List:
        if (!countConnection(ec)) return false;
        clear(current_);
        frames_.push_back(Frame::Connection);
        return true;
      case Frame::Chains:
        return reject(ec, "chains element is not a string");
      default:
        if (slot_ == Slot::Skip) return skipDepth_ = 1, true;
        if (slot_ == Slot::Metadata) return frames_.push_back(Frame::Metadata), true;
        return reject(ec, "member " + member_ + " is not an object");
    }
  }

  bool on_array_begin(json::error_code& ec) {
    if (skipDepth_ > 0) return ++skipDepth_, true;
    if (frames_.empty()) return reject(ec, "the answer is not an object");
    switch (frames_.back()) {
      case Frame::List:
        return reject(ec, "connection is not an object");
      case Frame::Chains:
        return reject(ec, "chains element is not a string");
      default:
        if (slot_ == Slot::Skip) return skipDepth_ = 1, true;
        if (slot_ == Slot::List) return frames_.push_back(Frame::List), true;
        if (slot_ == Slot::Chains) return frames_.push_back(Frame::Chains), true;
        return reject(ec, "member " + member_ + " is not an array");
    }
  }

  bool on_object_end(std::size_t, json::error_code&) { return endContainer(); }
  bool on_array_end(std::size_t, json::error_code&) { return endContainer(); }

  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    appendKey(s);
    resolveMember();
    key.clear();
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t n, json::error_code& ec) {
    return text(s, n, ec);
  }
  bool on_string(json::string_view s, std::size_t n, json::error_code& ec) {
    return text(s, n, ec);
  }

  bool on_int64(std::int64_t value, json::string_view, json::error_code& ec) {
    if (skipping()) return true;
    if (inObject() && slot_ == Slot::Integer) {
      *integer_ = value;
      return true;
    }
    return wrongType(ec, "number");
  }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code& ec) {
    return skipping() || wrongType(ec, "number");
  }
  bool on_double(double, json::string_view, json::error_code& ec) {
    return skipping() || wrongType(ec, "number");
  }
  bool on_bool(bool, json::error_code& ec) { return skipping() || wrongType(ec, "bool"); }

  bool on_null(json::error_code& ec) {
    if (skipping() || frames_.empty()) return true;
    // A null element is a zero element; a null member leaves its field as it was.
    if (frames_.back() == Frame::List) {
      if (!countConnection(ec)) return false;
      clear(current_);
      (*onConnection)(current_);
    }
    return true;
  }

 private:
  enum class Frame : std::uint8_t { Top, List, Connection, Metadata, Chains };
  enum class Slot : std::uint8_t { Skip, List, Integer, Text, Metadata, Chains };

  bool skipping() const { return skipDepth_ > 0 || (inObject() && slot_ == Slot::Skip); }
  bool inObject() const {
    return !frames_.empty() && frames_.back() != Frame::List && frames_.back() != Frame::Chains;
  }

  bool endContainer() {
    if (skipDepth_ > 0) {
      --skipDepth_;
      return true;
    }
    if (frames_.back() == Frame::Connection) (*onConnection)(current_);
    frames_.pop_back();
    return true;
  }

  // Empties a connection but keeps its texts' capacity for the next one.
  static void clear(ClashConnection& c) {
    c.ID.clear();
    c.Metadata.SourceIP.clear();
    c.Metadata.DestinationIP.clear();
    c.Metadata.Host.clear();
    c.Upload = 0;
    c.Download = 0;
  }

  bool wrongType(json::error_code& ec, std::string_view got) {
    if (frames_.empty()) return reject(ec, "the answer is not an object");
    if (!inObject()) return reject(ec, "list element is a " + std::string(got));
    return reject(ec, "member " + member_ + " is a " + std::string(got));
  }

  bool countConnection(json::error_code& ec) {
    if (++connections_ <= limits.maxConnections) return true;
    return refuse(
        ec, "the answer holds more than " + std::to_string(limits.maxConnections) + " connections");
  }

  bool text(json::string_view s, std::size_t n, json::error_code& ec) {
    if (skipping()) return true;
    if (!frames_.empty() && frames_.back() == Frame::Chains) return true;
    if (inObject() && slot_ == Slot::Text) {
      if (text_ == nullptr) return true;
      // n counts the text's bytes so far, this piece included.
      if (n > limits.maxText) {
        return refuse(ec, "member " + member_ + " is longer than " +
                              std::to_string(limits.maxText) + " bytes");
      }
      takePiece(*text_, s, n);
      return true;
    }
    return wrongType(ec, "string");
  }

  // A string member; `field` is where it is kept, or nullptr when it is only checked.
  void expectText(std::string* field) {
    slot_ = Slot::Text;
    text_ = field;
  }
  void expectInteger(std::int64_t& field) {
    slot_ = Slot::Integer;
    integer_ = &field;
  }

  void resolveMember() {
    slot_ = Slot::Skip;
    member_.assign(key);
    switch (frames_.back()) {
      case Frame::Top:
        if (named(key, "connections")) {
          slot_ = Slot::List;
        } else if (named(key, "downloadTotal")) {
          expectInteger(out.DownloadTotal);
        } else if (named(key, "uploadTotal")) {
          expectInteger(out.UploadTotal);
        }
        break;
      case Frame::Connection: {
        auto& c = current_;
        if (named(key, "id")) {
          expectText(&c.ID);
        } else if (named(key, "metadata")) {
          slot_ = Slot::Metadata;
        } else if (named(key, "upload")) {
          expectInteger(c.Upload);
        } else if (named(key, "download")) {
          expectInteger(c.Download);
        } else if (named(key, "start")) {
          expectText(nullptr);
        } else if (named(key, "chains")) {
          slot_ = Slot::Chains;
        }
        break;
      }
      case Frame::Metadata: {
        auto& m = current_.Metadata;
        const std::pair<std::string_view, std::string*> fields[] = {
            {"sourceIP", &m.SourceIP}, {"host", &m.Host},          {"destinationIP", &m.DestinationIP},
            {"network", nullptr},      {"type", nullptr},          {"sourcePort", nullptr},
            {"destinationPort", nullptr}, {"inboundUser", nullptr}};
        for (const auto& [name, field] : fields) {
          if (named(key, name)) {
            expectText(field);
            break;
          }
        }
        break;
      }
      default:
        break;
    }
  }

  ClashConnection current_;
  std::size_t connections_ = 0;
  std::vector<Frame> frames_;
  int skipDepth_ = 0;
  Slot slot_ = Slot::Skip;
  std::string* text_ = nullptr;
  std::int64_t* integer_ = nullptr;
  std::string member_;
};

using ConnectionsParser = json::basic_parser<ConnectionsHandler>;

Result<void> feed(ConnectionsParser& parser, std::string_view piece, bool more) {
  if (parser.done()) return {};  // only the first value of the body counts
  json::error_code ec;
  parser.write_some(more, piece.data(), piece.size(), ec);
  if (!ec) return {};
  if (!parser.handler().failure.empty()) return fail(parser.handler().failure);
  if (ec == json::error::incomplete) return fail("unexpected end of JSON input");
  return fail(ec.message());
}

}  // namespace

struct ConnectionsDecoder::Impl {
  ConnectionsParser parser{parseOptions()};
  ClashConnections kept;
  ConnectionVisitor keep;
  std::size_t bytes = 0;
  bool tooLong = false;
};

ConnectionsDecoder::ConnectionsDecoder(const ConnectionsLimits& limits)
    : impl_(std::make_unique<Impl>()) {
  impl_->keep = [impl = impl_.get()](const ClashConnection& c) {
    impl->kept.Connections.push_back(c);
  };
  impl_->parser.handler().onConnection = &impl_->keep;
  impl_->parser.handler().limits = limits;
}

ConnectionsDecoder::ConnectionsDecoder(const ConnectionVisitor& onConnection,
                                       const ConnectionsLimits& limits)
    : impl_(std::make_unique<Impl>()) {
  impl_->parser.handler().onConnection = &onConnection;
  impl_->parser.handler().limits = limits;
}

ConnectionsDecoder::~ConnectionsDecoder() = default;

Result<void> ConnectionsDecoder::feed(std::string_view piece) {
  // Counted whole, what follows the first value too: its bytes arrive all the same.
  impl_->bytes += piece.size();
  const std::size_t maxBytes = impl_->parser.handler().limits.maxBytes;
  if (impl_->bytes > maxBytes) {
    impl_->tooLong = true;
    return fail("the answer is longer than " + std::to_string(maxBytes) + " bytes");
  }
  return tarvo::feed(impl_->parser, piece, true);
}

bool ConnectionsDecoder::overLimit() const {
  return impl_->tooLong || impl_->parser.handler().overLimit;
}

Result<ClashConnections> ConnectionsDecoder::finish() {
  if (auto done = tarvo::feed(impl_->parser, {}, false); !done) {
    return std::unexpected(done.error());
  }
  impl_->kept.DownloadTotal = impl_->parser.handler().out.DownloadTotal;
  impl_->kept.UploadTotal = impl_->parser.handler().out.UploadTotal;
  return std::move(impl_->kept);
}

Result<ClashConnections> decodeConnections(std::string_view body) {
  ConnectionsDecoder decoder;
  if (auto fed = decoder.feed(body); !fed) return std::unexpected(fed.error());
  return decoder.finish();
}

}  // namespace tarvo
