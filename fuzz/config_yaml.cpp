// The YAML configuration file. A record that decodes must write out and read back unchanged,
// as the settings pull rewrites the file from the record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto config = tarvo::parseConfig({reinterpret_cast<const char*>(data), size});
  if (!config) return 0;
  auto reread = tarvo::parseConfig(tarvo::encodeConfig(*config));
  if (!reread || *reread != *config) std::abort();
  return 0;
}
