// GET /logs: the endless log stream split into lines, each decoded into a reused entry.
#include "controller/controller.h"

#include <boost/json/basic_parser_impl.hpp>

#include <string>
#include <string_view>

#include "common/http_client.h"
#include "controller/json_handler_base.h"

namespace tarvo {
namespace {

struct LogEntryHandler : HandlerBase {
  LogEntry entry;
  int depth = 0;
  std::string* target = nullptr;  // the member being read, or nullptr to skip it

  bool on_object_begin(json::error_code& ec) {
    if (depth++ == 1 && target) return reject(ec, "member is not a string");
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    --depth;
    return true;
  }
  bool on_array_begin(json::error_code& ec) {
    if (depth == 0) return reject(ec, "not an object");
    if (depth++ == 1 && target) return reject(ec, "member is not a string");
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    --depth;
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    key.append(s.data(), s.size());
    target = nullptr;
    if (depth == 1) {
      if (named(key, "type")) {
        target = &entry.Type;
      } else if (named(key, "payload")) {
        target = &entry.Payload;
      }
    }
    key.clear();
    return true;
  }
  bool scalar(json::error_code& ec) {
    if (depth == 0) return reject(ec, "not an object");
    if (depth == 1 && target) return reject(ec, "member is not a string");
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t n, json::error_code& ec) {
    if (depth == 1 && target) return takePiece(*target, s, n), true;
    return depth > 0 || reject(ec, "not an object");
  }
  bool on_string(json::string_view s, std::size_t n, json::error_code& ec) {
    return on_string_part(s, n, ec);
  }
  bool on_int64(std::int64_t, json::string_view, json::error_code& ec) { return scalar(ec); }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code& ec) { return scalar(ec); }
  bool on_double(double, json::string_view, json::error_code& ec) { return scalar(ec); }
  bool on_bool(bool, json::error_code& ec) { return scalar(ec); }
  bool on_null(json::error_code&) { return true; }
};

}  // namespace

struct LogEntryDecoder::Impl {
  json::basic_parser<LogEntryHandler> parser{parseOptions()};
};

LogEntryDecoder::LogEntryDecoder() : impl_(new Impl) {}
LogEntryDecoder::~LogEntryDecoder() { delete impl_; }

const LogEntry* LogEntryDecoder::decode(std::string_view line) {
  auto& parser = impl_->parser;
  parser.reset();
  auto& handler = parser.handler();
  handler.entry.Type.clear();
  handler.entry.Payload.clear();
  handler.depth = 0;
  handler.target = nullptr;
  handler.key.clear();
  json::error_code ec;
  const std::size_t used = parser.write_some(false, line.data(), line.size(), ec);
  if (ec || !parser.done()) return nullptr;
  // One JSON value per line: anything but white space after it spoils the line.
  if (line.find_first_not_of(" \t\r\n", used) != std::string_view::npos) return nullptr;
  return &handler.entry;
}

Result<void> followLogStream(const std::string& controllerUrl,
                             const std::function<void(const LogEntry&)>& onEntry,
                             std::stop_token stop, const std::function<void()>& onSkipped) {
  HttpRequest request;
  request.url = controllerUrl + "/logs";
  // The stream never ends by itself, and an idle node's carries nothing for long stretches
  // (sing-box writes even its head with the first line): only connecting has a limit.
  request.timeout = std::chrono::milliseconds(0);
  request.connectTimeout = std::chrono::seconds(10);
  LogEntryDecoder decoder;
  LineSplitter lines(kMaxLogLine, [&](std::string_view line) {
    if (const LogEntry* entry = decoder.decode(line)) {
      onEntry(*entry);
    } else if (onSkipped) {
      onSkipped();
    }
  });
  auto status = httpStream(
      request, [&lines](std::string_view piece) { return lines.feed(piece); }, stop);
  if (!status) return std::unexpected(status.error());
  return lines.finish();
}

}  // namespace tarvo
