#pragma once
// The management API's TLS: the server's certificate chain and key and, optionally, the CA that
// signs client certificates, read from their PEM files into a server context. SIGHUP re-reads
// the files; connections keep the context they started with.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace boost::asio::ssl {
class context;
}

namespace tarvo {

struct TlsFiles {
  std::string certificate;  // PEM: the server's certificate, then its chain
  std::string privateKey;   // PEM, not encrypted (nobody could type a passphrase)
  std::string clientCa;     // PEM bundle; empty: no client certificate is asked for
};

// A certificate and its private key, both PEM.
struct PemIdentity {
  std::string certificate;
  std::string privateKey;
};

// A self-signed EC P-256 certificate for `commonName` (also its DNS name), valid from an hour
// ago for `days` (negative: already expired), for TLS servers and clients alike.
Result<PemIdentity> makeSelfSignedIdentity(std::string_view commonName, int days);

class ServerTls {
 public:
  // Reads the files and builds the context: TLS 1.2 and 1.3 only, forward-secret AEAD ciphers,
  // no renegotiation, no compression. Errors name the key and file, e.g.
  // "tls_key /etc/x.key: does not match the certificate in tls_cert /etc/x.pem".
  static Result<std::unique_ptr<ServerTls>> load(TlsFiles files);
  ~ServerTls();
  ServerTls(const ServerTls&) = delete;
  ServerTls& operator=(const ServerTls&) = delete;

  // Re-reads the same files; on failure the context in use stays and the error says why.
  Result<void> reload();

  // The context for a new connection, held by it until it ends.
  std::shared_ptr<boost::asio::ssl::context> context() const;

  bool verifiesClients() const { return !files_.clientCa.empty(); }
  // When the certificate in use stops being valid, as "2027-03-01 12:00:00 UTC".
  std::string notAfter() const;

  // The identity that the agent's own loopback health probe presents. It is made in memory at
  // start and its key never leaves the process; with client certificates on, the server trusts
  // it beside the configured CA, so the probe passes the check a real client must pass.
  const PemIdentity& probeIdentity() const { return probe_; }

 private:
  ServerTls(TlsFiles files, PemIdentity probe)
      : files_(std::move(files)), probe_(std::move(probe)) {}

  struct Built;
  static Result<Built> build(const TlsFiles& files, const PemIdentity& probe);

  const TlsFiles files_;
  const PemIdentity probe_;
  std::atomic<std::shared_ptr<boost::asio::ssl::context>> current_;
  std::atomic<std::shared_ptr<const std::string>> notAfter_;
};

}  // namespace tarvo
