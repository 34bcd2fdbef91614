// The controller's /connections document: decoded whole, and decoded in pieces the way the
// answer arrives over HTTP. Both must agree: a piece boundary may fall anywhere, inside a member
// name, a string or a number.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "controller/controller.h"

namespace {

bool same(const tarvo::ClashConnections& a, const tarvo::ClashConnections& b) {
  if (a.DownloadTotal != b.DownloadTotal || a.UploadTotal != b.UploadTotal ||
      a.Connections.size() != b.Connections.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.Connections.size(); ++i) {
    const auto& x = a.Connections[i];
    const auto& y = b.Connections[i];
    if (x.ID != y.ID || x.Upload != y.Upload || x.Download != y.Download ||
        x.Metadata.SourceIP != y.Metadata.SourceIP ||
        x.Metadata.DestinationIP != y.Metadata.DestinationIP ||
        x.Metadata.Host != y.Metadata.Host) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte sets the piece size (1 to 64 bytes); the rest is the answer.
  const std::size_t pieceSize = data[0] % 64 + 1;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto whole = tarvo::decodeConnections(body);

  tarvo::ConnectionsDecoder decoder;
  tarvo::Result<void> fed;
  for (std::size_t at = 0; at < body.size() && fed; at += pieceSize) {
    fed = decoder.feed(body.substr(at, pieceSize));
  }
  auto pieces = fed ? decoder.finish() : std::unexpected(fed.error());

  if (whole.has_value() != pieces.has_value()) std::abort();
  if (whole && !same(*whole, *pieces)) std::abort();
  return 0;
}
