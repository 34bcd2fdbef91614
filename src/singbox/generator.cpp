#include "singbox/generator.h"

#include <malloc.h>

#include <filesystem>
#include <string>

#include "common/digest.h"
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

Result<void> copyFile(const std::string& from, const std::string& to) {
  auto content = readWholeFile(from);
  if (!content) return std::unexpected(content.error());
  return replaceFileAtomically(to, *content, kFileMode);
}

using KnownFile = RegenerationState::KnownFile;

// What the change test found: whether the file holds the document's bytes and, when it had to
// read them, the file's contents (or the error reading them).
struct FileCheck {
  bool sameBytes = false;
  bool known = false;  // the file is as a run last left or found it; `current` was not read
  Result<std::string> current = std::string();
};

// The file's bytes are compared by digest while the file keeps the identity a run last saw;
// any doubt (another identity, no file, nothing remembered) reads and compares the bytes, and a
// file found holding the document is remembered.
FileCheck checkFile(const std::string& path, const std::string& document,
                    const Sha256Digest& digest, std::optional<KnownFile>& known) {
  FileCheck check;
  const auto before = fileIdentity(path);
  if (known && before && known->identity == *before) {
    check.known = true;
    check.sameBytes = known->digest == digest;
    return check;
  }
  known.reset();
  check.current = readWholeFile(path);
  check.sameBytes = check.current && *check.current == document;
  // Remembered only when nothing replaced the file while it was read.
  const auto after = fileIdentity(path);
  if (check.sameBytes && before && after && *before == *after) known = KnownFile{*after, digest};
  return check;
}

// The backup is the content the change test found. A file known by its digest gets a second name
// instead of a copy (the agent only ever replaces it, so the name keeps those bytes); a file that
// exists but could not be read fails the backup with that read's error.
Result<void> backUp(const std::string& path, const std::string& backup, FileCheck& file) {
  if (file.known) {
    if (linkFileAtomically(path, backup)) return {};
    file.current = readWholeFile(path);  // no hard links here: copy as below
  }
  if (file.current) return replaceFileAtomically(backup, *file.current, kFileMode);
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) return std::unexpected(file.current.error());
  return {};
}

Result<void> regenerate(Agent& agent, const Config& config,
                        std::optional<FetchedMaxLists> fetched) {
  bool& unconfirmed = agent.regeneration.fileUnconfirmed;
  const bool wasUnconfirmed = unconfirmed;
  const SingBoxSection& settings = config.SingBox;

  const NodeMode mode = chooseNodeMode(settings);
  std::string document;
  {
    // The lease on the store ends with the encoding, before any file work.
    auto keys = ActiveKeyCursor::open(*agent.store);
    if (!keys) return wrap("failed to get active users: ", keys.error());
    logMode(mode, settings);
    BlockLists lists = loadBlockLists(agent.paths, config, std::move(fetched));
    // The keys go from the store's rows straight into the text: at 100k keys a list of them and
    // the document's model cost more memory than the text itself. The text is reserved at the
    // last run's size so that it is not reallocated (and briefly held twice) as it grows.
    auto writeKey = [&cursor = *keys](VlessUser& user) {
      const ActiveKey* key = cursor.next();
      if (key == nullptr) return false;
      user.UUID.assign(key->UUID);
      user.Name.assign(key->RouterName);
      return true;
    };
    auto& expectedBytes = agent.regeneration.lastDocumentBytes;
    document = encodeSingBoxConfig(buildServerConfig(settings, writeKey, lists),
                                   expectedBytes + expectedBytes / 16);
    expectedBytes = document.size();
  }
  const char* finalOutbound = mode == NodeMode::Exit ? "direct" : "proxy-chain";

  const std::string& path = settings.ConfigPath;
  const std::string backup = path + ".backup";
  auto& known = agent.regeneration.knownFile;
  const Sha256Digest digest = sha256(document);
  FileCheck file = checkFile(path, document, digest, known);
  const bool sameBytes = file.sameBytes;
  if (sameBytes && !unconfirmed) {
    logLine("Config unchanged, skipping reload");
    agent.counters.countRegeneration(RegenerationOutcome::Unchanged);
    return {};
  }

  // A document already on disk but never applied is validated and reloaded again as it is:
  // backing it up would overwrite the last good document.
  if (!sameBytes) {
    // Runs hold the lock, so no other replacement of these two files is under way: what a
    // process killed mid-write left behind can go.
    removeStaleTemporaries(path);
    removeStaleTemporaries(backup);
    if (auto saved = backUp(path, backup, file); !saved) {
      return wrap("failed to backup config: ", saved.error());
    }
    unconfirmed = true;
    known.reset();
    if (auto written = replaceFileAtomically(path, document, kFileMode); !written) {
      return wrap("failed to write config: ", written.error());
    }
    if (auto identity = fileIdentity(path)) known = KnownFile{*identity, digest};
  }

  if (auto valid = validateSingBoxConfig(settings.BinaryPath, path); !valid) {
    std::error_code ec;
    if (std::filesystem::exists(backup, ec)) {
      if (auto restored = copyFile(backup, path); restored) {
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
  // The document's text (10 MB at 100k keys) is often carved from free heap rather than mapped
  // apart, and would then stay resident between runs. Handed back here; the next run faults it
  // in again in 2 MB pages (see JsonWriter::reserve), which costs about a millisecond.
  ::malloc_trim(0);
  return done;
}

}  // namespace tarvo
