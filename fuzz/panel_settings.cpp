// The panel's settings answer, decoded and applied to a node's configuration, which must then
// write out and read back as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.h"
#include "sync/panel_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto answer = tarvo::decodeServerConfigResponse({reinterpret_cast<const char*>(data), size});
  if (!answer) return 0;
  tarvo::Config config;
  config.SingBox.ConfigPath = "/etc/sing-box/config.json";
  config.SingBox.CertPath = "/etc/cert.pem";
  tarvo::applyServerSettings(config.SingBox, *answer);
  auto reread = tarvo::parseConfig(tarvo::encodeConfig(config));
  if (!reread || *reread != config) std::abort();
  return 0;
}
