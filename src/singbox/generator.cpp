#include "singbox/generator.h"

#include <malloc.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/changed_file.h"
#include "common/file_io.h"
#include "common/stale_temporaries.h"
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

// `fetched` holds the MAX lists as the panel answered before the run took its lock (nothing when
// MAX blocking is off): no network call is made under the lock.
BlockLists loadBlockLists(const Paths& paths, const Config& config,
                          std::optional<FetchedMaxLists> fetched) {
  BlockLists lists;
  lists.blacklist = loadBlacklist(paths);
  if (!config.SingBox.MaxBlocked || !fetched) {
    logLine("MAX blocking is DISABLED");
    return lists;
  }
  logLine("MAX blocking is ENABLED, loading block lists...");
  MaxLists max = settleMaxBlockLists(paths, std::move(*fetched));
  if (!max.domains.empty()) logf("MAX block: {} domains added", max.domains.size());
  if (!max.ips.empty()) logf("MAX block: {} IP ranges added", max.ips.size());
  lists.maxDomains = std::move(max.domains);
  lists.maxIPs = std::move(max.ips);
  return lists;
}

using KnownFile = RegenerationState::KnownFile;

// The backup is the file as the comparison found it. A file known to be as a run left or found
// it gets a second name instead of a copy (the agent only ever replaces it, so the name keeps
// those bytes); a file that exists but could not be opened fails the backup with that error.
Result<void> backUp(const std::string& path, const std::string& backup,
                    const ChangedFileWriter& file, bool known) {
  if (known && linkFileAtomically(path, backup)) return {};
  if (file.currentFd() >= 0) return file.copyCurrentTo(backup, kFileMode);
  std::error_code ec;
  if (file.openError() && std::filesystem::exists(path, ec)) {
    return std::unexpected(*file.openError());
  }
  return {};
}

Result<void> regenerate(Agent& agent, const Config& config,
                        std::optional<FetchedMaxLists> fetched) {
  bool& unconfirmed = agent.regeneration.fileUnconfirmed;
  const bool wasUnconfirmed = unconfirmed;
  const SingBoxSection& settings = config.SingBox;

  const NodeMode mode = chooseNodeMode(settings);
  const std::string& path = settings.ConfigPath;
  const std::string backup = path + ".backup";
  auto& known = agent.regeneration.knownFile;
  const auto identity = fileIdentity(path);
  const bool wasKnown = known && identity && known->identity == *identity;
  // The document goes out in pieces, compared with the file as they come; from the first byte
  // that differs they are written to a temporary. The run is the one writer of these files (it
  // holds the lock), so what a process killed mid-write left behind can go before that.
  ChangedFileWriter file(path, kFileMode, [&path] { removeStaleTemporaries(path); });
  {
    // The lease on the store ends with the encoding, before the backup and the rename.
    auto keys = ActiveKeyCursor::open(*agent.store);
    if (!keys) return wrap("failed to get active users: ", keys.error());
    logMode(mode, settings);
    BlockLists lists = loadBlockLists(agent.paths, config, std::move(fetched));
    // The keys go from the store's rows straight into the pieces: neither a list of them nor
    // the document's text is ever held whole.
    std::optional<Error> readFailed;
    auto writeKey = [&cursor = *keys, &readFailed](VlessUser& user) {
      auto key = cursor.next();
      if (!key) {
        readFailed = key.error();
        return false;
      }
      if (*key == nullptr) return false;
      user.UUID.assign((*key)->UUID);
      user.Name.assign((*key)->RouterName);
      return true;
    };
    encodeSingBoxConfig(buildServerConfig(settings, writeKey, lists),
                        [&file](std::string_view piece) { file.append(piece); },
                        agent.regeneration.pieceBytes);
    // A document missing the keys after a failed read is never compared, written or applied:
    // the temporary goes with the writer, the file and sing-box stay as they were.
    if (readFailed) return wrap("failed to get active users: ", *readFailed);
  }
  const char* finalOutbound = mode == NodeMode::Exit ? "direct" : "proxy-chain";

  const bool sameBytes = file.finish();
  if (sameBytes) {
    // Remembered only when nothing replaced the file while it was compared.
    const auto compared = file.currentIdentity();
    const auto now = fileIdentity(path);
    if (compared && now && *compared == *now) known = KnownFile{*now};
  }
  if (sameBytes && !unconfirmed) {
    logLine("Config unchanged, skipping reload");
    agent.counters.countRegeneration(RegenerationOutcome::Unchanged);
    return {};
  }

  // A document already on disk but never applied is validated and reloaded again as it is:
  // backing it up would overwrite the last good document.
  if (!sameBytes) {
    removeStaleTemporaries(backup);
    if (auto saved = backUp(path, backup, file, wasKnown); !saved) {
      return wrap("failed to backup config: ", saved.error());
    }
    unconfirmed = true;
    known.reset();
    if (auto written = file.commit(); !written) {
      return wrap("failed to write config: ", written.error());
    }
    if (auto identity = fileIdentity(path)) known = KnownFile{*identity};
  }

  if (auto valid = validateSingBoxConfig(settings.BinaryPath, path, agent.paths.commandLimits.check,
                                         &agent.counters);
      !valid) {
    std::error_code ec;
    if (std::filesystem::exists(backup, ec)) {
      if (auto restored = copyFileAtomically(backup, path, kFileMode); restored) {
        // Back to the file this run found, in the state it found it. A retry's backup is older
        // than that: whether sing-box runs it is not known, so it stays unconfirmed.
        unconfirmed = sameBytes || wasUnconfirmed;
      } else {
        // The rejected document stays in place, unconfirmed: the next run checks it again.
        logf("Failed to restore config backup: {}", restored.error().message);
        agent.counters.countFailure(FailedStep::BackupRestore);
      }
    }
    known.reset();
    return wrap("config validation failed: ", valid.error());
  }

  logf("Config changed, reloading sing-box... Final outbound: {}", finalOutbound);
  if (auto reloaded = reloadSingBox(agent.paths, &agent.counters); !reloaded) return reloaded;
  unconfirmed = false;
  agent.counters.countRegeneration(RegenerationOutcome::Applied);
  return {};
}

}  // namespace

Result<void> regenerateSingBoxConfig(Agent& agent) {
  // The panel's lists are fetched (up to 10 s each) before the lock and before any store lease:
  // a slow panel must not hold up key writes that wait for the lock. The run then builds from
  // the keys as they are once it holds the lock and the lists as they were fetched.
  const auto config = agent.config.load();
  std::optional<FetchedMaxLists> fetched;
  if (config->SingBox.MaxBlocked) fetched = fetchMaxBlockLists(config->Pelmar.URL);
  std::lock_guard guard(agent.regeneration.lock);
  // The run's own time: neither the wait for a run before nor the lists' fetch.
  ScopedDuration timed(agent.counters.regenerationDuration);
  ScopedLatency latency(agent.operatorMetrics, &OperatorMetrics::observeRegeneration);
  auto done = regenerate(agent, *config, std::move(fetched));
  if (!done) agent.counters.countRegeneration(RegenerationOutcome::Failed);
  // The key cursor's and the pieces' buffers are often carved from free heap rather than mapped
  // apart, and would then stay resident between runs: handed back here.
  ::malloc_trim(0);
  return done;
}

}  // namespace tarvo
