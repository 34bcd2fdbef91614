// Reading and writing the configuration file; the YAML typing lives in config_decode.cpp and
// the layout in config_encode.cpp.
#include "config/config.h"

#include "common/file_io.h"

namespace tarvo {

Result<Config> loadConfig(const std::filesystem::path& path) {
  auto text = readWholeFile(path);
  if (!text) return std::unexpected(text.error());
  return parseConfig(*text);
}

Result<void> saveConfig(const Config& config, const std::filesystem::path& path) {
  return replaceFileAtomically(path, encodeConfig(config), 0600);
}

}  // namespace tarvo
