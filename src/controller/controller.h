#pragma once
// sing-box's local controller: the /connections snapshot and the endless /logs stream.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tarvo {

// A connection's metadata. "network", "type", "sourcePort", "destinationPort" and
// "inboundUser" are decoded (their JSON type is checked) but not kept: the accounting never uses
// them.
struct ClashMetadata {
  std::string SourceIP;
  std::string DestinationIP;
  std::string Host;
};

// One connection; "start" and "chains" are checked and dropped like the metadata above.
struct ClashConnection {
  std::string ID;
  ClashMetadata Metadata;
  std::int64_t Upload = 0;
  std::int64_t Download = 0;
};

struct ClashConnections {
  // A deque: growing it never moves the connections already read.
  std::deque<ClashConnection> Connections;
  std::int64_t DownloadTotal = 0;
  std::int64_t UploadTotal = 0;
};

// A hung controller must not hold the poller for ever.
inline constexpr std::chrono::seconds kConnectionsTimeout{30};

// What one /connections answer may hold. Past any of these the answer is refused as a whole (the
// poll then counts nothing, as for any answer that does not decode) and the fetch logs why: a
// controller that sends gigabytes must not take the node's memory. sing-box writes about 450
// bytes a connection, so the byte cap sits above the connection cap; a real id, address or host
// is far below the text cap.
struct ConnectionsLimits {
  std::size_t maxBytes = 128u << 20;
  std::size_t maxConnections = 200'000;
  std::size_t maxText = 4096;  // one kept member's text: id, addresses, host
};

// GET /connections, decoded as the answer arrives (a snapshot of tens of thousands of
// connections is never held as text). Unknown members are ignored, absent or null ones leave
// the zero value, a member of another JSON type is an error. The HTTP status is not examined.
Result<ClashConnections> fetchConnections(const std::string& controllerUrl,
                                          std::chrono::milliseconds timeout = kConnectionsTimeout);
// The same decoding on a whole text (tests and benchmarks).
Result<ClashConnections> decodeConnections(std::string_view body);

// GET /connections with the same decoding, handing each connection to `onConnection` as soon as
// its object ends instead of keeping it (the connection passed is reused for the next one).
// Returns the totals, with no connections. When it fails, the connections already handed over
// belong to an answer that did not decode.
using ConnectionVisitor = std::function<void(const ClashConnection&)>;
// An answer past `limits` logs "Warning: /connections answer refused: <why>" and fails.
Result<ClashConnections> visitConnections(const std::string& controllerUrl,
                                          const ConnectionVisitor& onConnection,
                                          std::chrono::milliseconds timeout = kConnectionsTimeout,
                                          const ConnectionsLimits& limits = {});

// The decoding of visitConnections, fed the answer in pieces as they arrive. Without a visitor
// the decoder keeps the connections itself; a visitor must outlive the decoder.
class ConnectionsDecoder {
 public:
  explicit ConnectionsDecoder(const ConnectionsLimits& limits = {});
  explicit ConnectionsDecoder(const ConnectionVisitor& onConnection,
                              const ConnectionsLimits& limits = {});
  ~ConnectionsDecoder();
  ConnectionsDecoder(const ConnectionsDecoder&) = delete;
  ConnectionsDecoder& operator=(const ConnectionsDecoder&) = delete;
  // The next piece; an error ends the decoding. Whatever follows the first JSON value is ignored.
  Result<void> feed(std::string_view piece);
  // The snapshot once the answer has ended (its connections only when kept), or the error of an
  // unfinished one.
  Result<ClashConnections> finish();
  // Whether decoding stopped because the answer went past its limits.
  bool overLimit() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One line of the log stream.
struct LogEntry {
  std::string Type;
  std::string Payload;
};

// Decodes log lines with one reused parser and one reused entry.
class LogEntryDecoder {
 public:
  LogEntryDecoder();
  ~LogEntryDecoder();
  LogEntryDecoder(const LogEntryDecoder&) = delete;
  LogEntryDecoder& operator=(const LogEntryDecoder&) = delete;
  // The entry of one line, valid until the next call; nullptr when the line is not one JSON
  // object with string (or absent/null) "type" and "payload".
  const LogEntry* decode(std::string_view line);

 private:
  struct Impl;
  Impl* impl_;
};

// Longest log line accepted, its line feed included.
inline constexpr std::size_t kMaxLogLine = 64 * 1024;

// GET /logs, handing each line that decodes to `onEntry` and telling `onSkipped` (when given)
// of each line that does not. Returns when the body ends (no error for a clean end) or with the
// error that ended it: a failed request, a broken stream, a line over 64 KiB, or a stop request.
Result<void> followLogStream(const std::string& controllerUrl,
                             const std::function<void(const LogEntry&)>& onEntry,
                             std::stop_token stop = {},
                             const std::function<void()>& onSkipped = {});

}  // namespace tarvo
