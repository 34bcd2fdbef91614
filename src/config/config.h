#pragma once
// The agent's configuration record, its YAML file, and the snapshot that readers load.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace tarvo {

// The upstream server of cascade mode; the same keys arrive in the panel's settings answer.
struct DonorTarget {
  std::string Type;
  std::string IP;
  std::int64_t Port = 0;
  std::string UUID;
  std::string Domain;
  std::string WSPath;
  std::string PublicKey;
  std::string ServerName;
  std::string ShortID;

  bool operator==(const DonorTarget&) const = default;
};

struct ServerSection {
  std::string Port;
  std::vector<std::string> WhitelistIPs;
  // Optional API protection, all off when empty: TLS with this certificate chain and key (both or
  // neither), client certificates signed by ClientCA (needs TLS), and a bearer token on every
  // route but GET /check. The file keeps them only when set.
  std::string TLSCert;
  std::string TLSKey;
  std::string ClientCA;
  std::string APIToken;  // a secret: never logged, never in an answer
  bool operator==(const ServerSection&) const = default;

  bool tlsEnabled() const { return !TLSCert.empty(); }
};

struct SingBoxSection {
  std::string ConfigPath;
  std::string BinaryPath;
  std::string ServerIP;
  std::int64_t ServerPort = 0;
  std::string Domain;
  std::string CertPath;
  std::string KeyPath;
  std::string WSPath;
  bool IsDonor = false;
  std::optional<DonorTarget> Donor;  // YAML key "donor_target"; absent or null means none
  bool MaxBlocked = false;
  bool operator==(const SingBoxSection&) const = default;
};

struct PelmarSection {
  std::string URL;
  std::string ServerID;
  bool operator==(const PelmarSection&) const = default;
};

struct DatabaseSection {
  std::string Path;
  bool operator==(const DatabaseSection&) const = default;
};

struct Config {
  ServerSection Server;
  SingBoxSection SingBox;
  PelmarSection Pelmar;
  DatabaseSection Database;
  bool operator==(const Config&) const = default;
};

// Decodes YAML text by the file's typing rules (empty document: the all-zero record). TLS keys
// that cannot work together (a certificate without its key, a client CA without TLS) fail.
Result<Config> parseConfig(std::string_view yaml);
// Reads the whole file and decodes it; the read or decoding error is returned unchanged.
Result<Config> loadConfig(const std::filesystem::path& path);

// Block style, four-space indent, every key in table order; reads back to the same record.
std::string encodeConfig(const Config& config);
// Replaces the file atomically with encodeConfig, keeping its permission bits and owner. The file
// holds the donor's key, so a file created here is for its owner alone (0600).
Result<void> saveConfig(const Config& config, const std::filesystem::path& path);

// The process-wide record, published as an immutable snapshot. Readers take one snapshot for
// a whole unit of work; the settings pull publishes a complete new record, never a half-made one.
class ConfigSnapshot {
 public:
  explicit ConfigSnapshot(Config initial)
      : current_(std::make_shared<const Config>(std::move(initial))) {}

  std::shared_ptr<const Config> load() const { return current_.load(std::memory_order_acquire); }
  void publish(Config next) {
    current_.store(std::make_shared<const Config>(std::move(next)), std::memory_order_release);
  }

 private:
  std::atomic<std::shared_ptr<const Config>> current_;
};

}  // namespace tarvo
