#include "singbox/generator.h"

#include <filesystem>
#include <string>

#include "common/file_io.h"
#include "common/logging.h"
#include "database/users.h"
#include "singbox/blocklists.h"
#include "singbox/server_document.h"
#include "singbox/singbox_control.h"

namespace tarvo {
namespace {

constexpr mode_t kFileMode = 0644;

void logMode(NodeMode mode, const SingBoxSection& settings) {
  switch (mode) {
    case NodeMode::CascadeReality:
      logf("CASCADE MODE (vormi): routing through {} (sni: {})", settings.Donor->IP,
           settings.Donor->ServerName);
      break;
    case NodeMode::CascadeWebSocket:
      logf("CASCADE MODE (tarvo): routing through {} (domain: {})", settings.Donor->IP,
           settings.Donor->Domain);
      break;
    case NodeMode::Exit:
      logLine("EXIT MODE: routing traffic directly");
      break;
  }
}

BlockLists loadBlockLists(const Paths& paths, const Config& config) {
  BlockLists lists;
  lists.blacklist = loadBlacklist(paths);
  if (!config.SingBox.MaxBlocked) {
    logLine("MAX blocking is DISABLED");
    return lists;
  }
  logLine("MAX blocking is ENABLED, loading block lists...");
  MaxLists max = loadMaxBlockLists(paths, config.Pelmar.URL);
  if (!max.domains.empty()) logf("MAX block: {} domains added", max.domains.size());
  if (!max.ips.empty()) logf("MAX block: {} IP ranges added", max.ips.size());
  lists.maxDomains = std::move(max.domains);
  lists.maxIPs = std::move(max.ips);
  return lists;
}

Result<void> copyFile(const std::string& from, const std::string& to) {
  auto content = readWholeFile(from);
  if (!content) return std::unexpected(content.error());
  return replaceFileAtomically(to, *content, kFileMode);
}

}  // namespace

Result<void> regenerateSingBoxConfig(Agent& agent) {
  std::lock_guard guard(agent.regeneration.lock);
  bool& unconfirmed = agent.regeneration.fileUnconfirmed;
  const bool wasUnconfirmed = unconfirmed;
  const auto config = agent.config.load();
  const SingBoxSection& settings = config->SingBox;

  auto keys = getActiveKeys(*agent.store);
  if (!keys) return wrap("failed to get active users: ", keys.error());

  NodeMode mode = chooseNodeMode(settings);
  logMode(mode, settings);
  BlockLists lists = loadBlockLists(agent.paths, *config);
  const std::string document =
      encodeSingBoxConfig(buildServerConfig(settings, std::move(*keys), lists));
  const char* finalOutbound = mode == NodeMode::Exit ? "direct" : "proxy-chain";

  const std::string& path = settings.ConfigPath;
  const std::string backup = path + ".backup";
  auto current = readWholeFile(path);
  const bool sameBytes = current && *current == document;
  if (sameBytes && !unconfirmed) {
    logLine("Config unchanged, skipping reload");
    return {};
  }

  // A document already on disk but never applied is validated and reloaded again as it is:
  // backing it up would overwrite the last good document.
  if (!sameBytes) {
    // The backup is the content the change test just read; a file that exists but could not
    // be read fails the backup with that read's error.
    std::error_code ec;
    if (current) {
      if (auto copied = replaceFileAtomically(backup, *current, kFileMode); !copied) {
        return wrap("failed to backup config: ", copied.error());
      }
    } else if (std::filesystem::exists(path, ec)) {
      return wrap("failed to backup config: ", current.error());
    }
    unconfirmed = true;
    if (auto written = replaceFileAtomically(path, document, kFileMode); !written) {
      return wrap("failed to write config: ", written.error());
    }
  }

  if (auto valid = validateSingBoxConfig(settings.BinaryPath, path); !valid) {
    std::error_code ec;
    if (std::filesystem::exists(backup, ec) && copyFile(backup, path)) {
      // Back to the file this run found, in the state it found it. A retry's backup is older
      // than that: whether sing-box runs it is not known, so it stays unconfirmed.
      unconfirmed = sameBytes || wasUnconfirmed;
    }
    return wrap("config validation failed: ", valid.error());
  }

  logf("Config changed, reloading sing-box... Final outbound: {}", finalOutbound);
  if (auto reloaded = reloadSingBox(agent.paths); !reloaded) return reloaded;
  unconfirmed = false;
  return {};
}

}  // namespace tarvo
