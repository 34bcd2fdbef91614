// The API over TLS, over real loopback sockets: what the context accepts, client certificates,
// reloading the files, and the time limits and the allow-list as they hold without TLS.
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "api/http_server.h"
#include "api/server_tls.h"
#include "raw_client.h"
#include "tls_client.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::RawClient;
using testing_support::TlsClient;
using testing_support::TlsClientOptions;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The three limits lie far enough apart for the lower bound in the time limit test to tell them
// from each other. A close by the head limit at 300 ms is too early for the body stall (600 - 20),
// and one at 600 ms is too early for the idle limit (1500 - 20).
constexpr milliseconds kHead = 300ms;
constexpr milliseconds kIdle = 1500ms;
constexpr milliseconds kBodyStall = 600ms;
// How late a close may come on a loaded machine; early is never allowed (beyond clock noise).
constexpr milliseconds kLate = 700ms;
constexpr milliseconds kEarly = 20ms;

// Makes a self-signed certificate with its key. The tests count on two calls with the same name
// giving different keys, and on a negative number of days giving a certificate that has already
// expired.
PemIdentity identity(std::string_view name, int days = 30) {
  auto made = makeSelfSignedIdentity(name, days);
  EXPECT_TRUE(made.has_value()) << made.error().message;
  return *made;
}

// The SHA-256 of the certificate the server showed.
std::string peerFingerprint(SSL* ssl) {
  // SSL_get1_peer_certificate hands over a reference of its own, so the X509_free below is needed.
  // Without a certificate the result is "", which cannot equal a 32-byte digest.
  X509* peer = SSL_get1_peer_certificate(ssl);
  if (peer == nullptr) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  X509_digest(peer, EVP_sha256(), digest, &size);
  X509_free(peer);
  // The digest is raw bytes and may hold zeros, so its length is passed along instead of being
  // found from a terminator.
  return std::string(reinterpret_cast<char*>(digest), size);
}

// Gives the same digest as peerFingerprint, starting from the PEM text. X509_digest hashes the
// certificate's DER encoding, so a certificate read from text and one received in a handshake
// compare equal.
std::string fingerprintOf(const PemIdentity& identity) {
  BIO* bio =
      BIO_new_mem_buf(identity.certificate.data(), static_cast<int>(identity.certificate.size()));
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  X509_digest(certificate, EVP_sha256(), digest, &size);
  X509_free(certificate);
  return std::string(reinterpret_cast<char*>(digest), size);
}

// Gives each test an empty directory of its own and a server identity, with helpers that put PEM
// text into files there. Nothing listens yet; the class derived from it adds the server.
class TlsFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place, so the pattern has to be a writable string, and
    // afterwards it holds the name of the new directory.
    std::string pattern = (fs::temp_directory_path() / "tls_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A second write under the same name replaces the old content, which is how the reload test
  // renews files in place. The unnamed stream is closed at the end of its statement, so the text
  // is in the file before the path is returned.
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
  }
  // The identity's certificate and key as files; returns them as the server's files.
  TlsFiles writeIdentity(const PemIdentity& id, const std::string& prefix = "server") {
    // The empty third member leaves client certificates unchecked. A test that wants them checked
    // sets clientCa on the returned value before it loads the files.
    return {write(prefix + ".pem", id.certificate), write(prefix + ".key", id.privateKey), ""};
  }

  fs::path dir_;
  PemIdentity serverId_ = identity("localhost");
};

// Each row spoils one of the files and keeps the others good, so the setting named in the error
// can only be the spoiled one.
TEST_F(TlsFilesTest, FilesThatCannotServeFailWithTheKeyAndTheFileNamed) {
  const PemIdentity other = identity("localhost");
  const TlsFiles good = writeIdentity(serverId_);
  // The key in a form nobody could unlock at start-up: encrypted with a passphrase.
  std::string encryptedKey;
  {
    BIO* in =
        BIO_new_mem_buf(serverId_.privateKey.data(), static_cast<int>(serverId_.privateKey.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
    BIO* out = BIO_new(BIO_s_mem());
    char passphrase[] = "secret";
    // The 6 is the length of the passphrase without its terminator. As the passphrase is given
    // here, no callback is needed to ask for one.
    PEM_write_bio_PKCS8PrivateKey(out, key, EVP_aes_256_cbc(), passphrase, 6, nullptr, nullptr);
    char* data = nullptr;
    // The pointer leads into the memory BIO's own buffer, so the text has to be copied out before
    // BIO_free(out).
    const long size = BIO_get_mem_data(out, &data);
    encryptedKey.assign(data, static_cast<std::size_t>(size));
    BIO_free(out);
    BIO_free(in);
    EVP_PKEY_free(key);
  }
  struct Case {
    const char* name;
    TlsFiles files;
    std::string error;  // the message's start
  } cases[] = {
      {"missing certificate",
       {(dir_ / "nope.pem").string(), good.privateKey, ""},
       "tls_cert: open " + (dir_ / "nope.pem").string() + ": no such file or directory"},
      {"missing key",
       {good.certificate, (dir_ / "nope.key").string(), ""},
       "tls_key: open " + (dir_ / "nope.key").string() + ": no such file or directory"},
      {"certificate file holds no certificate",
       {write("junk.pem", "hello\n"), good.privateKey, ""},
       "tls_cert: " + (dir_ / "junk.pem").string() + ": no certificate in PEM form"},
      {"certificate damaged inside",
       {write("cut.pem", serverId_.certificate.substr(0, 100) + "\n-----END CERTIFICATE-----\n"),
        good.privateKey, ""},
       "tls_cert: " + (dir_ / "cut.pem").string() + ": no certificate in PEM form"},
      {"chain with a damaged second certificate",
       {write("chain.pem", serverId_.certificate +
                               "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
        good.privateKey, ""},
       "tls_cert: " + (dir_ / "chain.pem").string() + ": damaged certificate in the chain"},
      {"key file holds a certificate",
       {good.certificate, good.certificate, ""},
       "tls_key: " + good.certificate + ": no unencrypted private key in PEM form"},
      {"encrypted key",
       {good.certificate, write("locked.key", encryptedKey), ""},
       "tls_key: " + (dir_ / "locked.key").string() + ": no unencrypted private key in PEM form"},
      {"key of another certificate",
       {good.certificate, write("other.key", other.privateKey), ""},
       "tls_key: " + (dir_ / "other.key").string() +
           ": does not match the certificate in tls_cert " + good.certificate},
      {"missing client CA",
       {good.certificate, good.privateKey, (dir_ / "ca.pem").string()},
       "client_ca: open " + (dir_ / "ca.pem").string() + ": no such file or directory"},
      {"client CA file holds no certificate",
       {good.certificate, good.privateKey, write("ca-junk.pem", "")},
       "client_ca: " + (dir_ / "ca-junk.pem").string() +
           ": no certificate in PEM form (no start line)"},
      {"client CA bundle with a damaged certificate",
       {good.certificate, good.privateKey,
        write("ca-cut.pem", serverId_.certificate +
                                "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")},
       "client_ca: " + (dir_ / "ca-cut.pem").string() + ": damaged certificate ("},
  };
  for (const auto& c : cases) {
    auto loaded = ServerTls::load(c.files);
    ASSERT_FALSE(loaded.has_value()) << c.name;
    // Only the start is compared, because some messages go on with a reason in parentheses that
    // comes from the parser, as the row ending in "damaged certificate (" shows.
    EXPECT_TRUE(loaded.error().message.starts_with(c.error))
        << c.name << ": " << loaded.error().message;
  }
  // The counter-check: the files that the rows above borrowed as their good part do load together,
  // so each failure came from the replaced file. With no client CA given, clients are not
  // verified.
  auto loaded = ServerTls::load(good);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  EXPECT_FALSE((*loaded)->verifiesClients());
}

// A server on loopback with short limits, speaking TLS with the files under dir_.
class TlsServerTest : public TlsFilesTest {
 protected:
  // Prepares the configuration, the engine and the routes, but starts nothing. A test calls
  // start() itself with the files it wants, and may add a client CA to them first.
  void SetUp() override {
    TlsFilesTest::SetUp();
    Config config;
    // The clients connect over loopback, so this address lets them through until a test publishes
    // another list.
    config.Server.WhitelistIPs = {"127.0.0.1"};
    config_ = std::make_unique<ConfigSnapshot>(config);
    engine_ = std::make_unique<Engine>(*config_);
    auto& router = engine_->router();
    // Once a token is configured this route still answers without it, while /echo asks for it. The
    // allow-list test at the end depends on that difference.
    router.add(
        {"GET", "/check", [](const Request&) { return Response::text(200, "up"); }, true, true});
    router.add({"POST", "/echo",
                [](const Request& request) { return Response::text(200, request.body); }});
    router.add({"GET", "/stream", [](const Request&) {
                  Response response = Response::text(200, "");
                  // The return value tells whether more pieces follow, and the piece that comes
                  // with false still belongs to the body. Starting from left = 4, the calls return
                  // true, true, true and false, which makes 4 * 100000 = 400000 bytes.
                  response.stream = [left = 4](std::string& piece) mutable -> Result<bool> {
                    piece.assign(100000, 's');
                    return --left > 0;
                  };
                  return response;
                }});
    router.add({"GET", "/broken", [](const Request&) {
                  Response response = Response::text(200, "");
                  // The first call delivers "first" and the second fails. By then the 200 head has
                  // been sent, so the failure can no longer be told through the status.
                  response.stream = [calls = 0](std::string& piece) mutable -> Result<bool> {
                    if (calls++ > 0) return fail("store gone");
                    piece = "first";
                    return true;
                  };
                  return response;
                }});
  }
  // The order matters: stop() lets run() return, assigning an empty jthread joins the old thread,
  // and only then may the server that the thread was using be destroyed. The null check covers a
  // test whose start() never got as far as making a server.
  void TearDown() override {
    if (server_) server_->stop();
    thread_ = {};
    server_.reset();
    TlsFilesTest::TearDown();
  }

  void start(TlsFiles files) {
    auto loaded = ServerTls::load(std::move(files));
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    // The test and the server options share this one object, so a reload() called from the test
    // acts on the running server.
    tls_ = std::move(*loaded);
    ServerOptions options;
    options.headTimeout = kHead;
    options.idleTimeout = kIdle;
    options.bodyStallTimeout = kBodyStall;
    options.tls = tls_;
    server_ = std::make_unique<HttpServer>(*engine_, options);
    // Listening comes before the thread starts, so when start() returns the port is bound and
    // clients can connect, even if run() has not been entered yet.
    ASSERT_TRUE(server_->listen("").has_value());
    thread_ = std::jthread([this] { server_->run(); });
  }

  // Publishes a fresh configuration to the running server. Both settings are replaced together, so
  // a caller has to pass the list again even when only the token changes.
  void configure(std::vector<std::string> whitelist, std::string token) {
    Config config;
    config.Server.WhitelistIPs = std::move(whitelist);
    config.Server.APIToken = std::move(token);
    config_->publish(config);
  }

  unsigned short port() const { return server_->boundPort(); }

  // The server's certificate is self-signed, so it is itself the certificate the client has to
  // trust.
  TlsClientOptions trusting() const { return {.trustedPem = serverId_.certificate}; }

  // One request on a fresh TLS connection: the answer, or "" when the connection failed.
  std::string exchange(const TlsClientOptions& options, const std::string& request) {
    // A refusal during the handshake and a refusal afterwards both end without the expected
    // answer, so callers need to look only at the returned text.
    TlsClient client(port(), options);
    if (!client.handshake()) return "";
    client.send(request);
    return client.readAnswer();
  }

  // Members are destroyed from the last to the first, and each one here uses those above it: the
  // thread runs the server, the server uses the TLS files and the engine, and the engine uses the
  // configuration. Keep this order.
  std::unique_ptr<ConfigSnapshot> config_;
  std::unique_ptr<Engine> engine_;
  std::shared_ptr<ServerTls> tls_;
  std::unique_ptr<HttpServer> server_;
  std::jthread thread_;
};

const std::string kCheck = "GET /check HTTP/1.1\r\nHost: x\r\n\r\n";
// Stops just before the number, so that a test can append the length, the blank line and the body,
// as in "5\r\n\r\nfirst".
const std::string kEchoHead = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: ";

// The cast drops fractions, so 299.9 ms counts as 299. The kEarly allowance absorbs that.
milliseconds ms(Clock::duration duration) {
  return std::chrono::duration_cast<milliseconds>(duration);
}

TEST_F(TlsServerTest, OnlyModernProtocolsAndCiphersAreAccepted) {
  start(writeIdentity(serverId_));
  // The TLS 1.2 rows offer a single cipher each, so the handshake cannot fall back to another.
  // Their ECDSA suites work only with an EC key, which the server's identity therefore has to
  // have.
  struct Case {
    const char* name;
    TlsClientOptions options;
    bool served;
  } cases[] = {
      {"TLS 1.3", {.minVersion = TLS1_3_VERSION}, true},
      {"TLS 1.2, ECDHE with AES-GCM",
       {.maxVersion = TLS1_2_VERSION, .tls12Ciphers = "ECDHE-ECDSA-AES128-GCM-SHA256"},
       true},
      {"TLS 1.2, ECDHE with ChaCha20",
       {.maxVersion = TLS1_2_VERSION, .tls12Ciphers = "ECDHE-ECDSA-CHACHA20-POLY1305"},
       true},
      {"TLS 1.2, CBC",
       {.maxVersion = TLS1_2_VERSION, .tls12Ciphers = "ECDHE-ECDSA-AES128-SHA"},
       false},
      {"TLS 1.1", {.minVersion = TLS1_VERSION, .maxVersion = TLS1_1_VERSION}, false},
      {"TLS 1.0", {.minVersion = TLS1_VERSION, .maxVersion = TLS1_VERSION}, false},
  };
  for (const auto& c : cases) {
    const std::string answer = exchange(c.options, kCheck);
    // A failed handshake gives "", which does not end with the body "up", so one comparison covers
    // both the served and the refused rows.
    EXPECT_EQ(answer.ends_with("\r\n\r\nup"), c.served) << c.name << ": " << answer;
  }
}

TEST_F(TlsServerTest, RenegotiationIsRefused) {
  start(writeIdentity(serverId_));
  // TLS 1.3 has no renegotiation, so the connection is held to TLS 1.2 to have something to
  // refuse.
  TlsClient client(port(), {.maxVersion = TLS1_2_VERSION});
  ASSERT_TRUE(client.handshake());
  // This only marks the session for renegotiation and succeeds locally. The SSL_do_handshake below
  // sends the new hello and meets the server's refusal.
  ASSERT_EQ(SSL_renegotiate(client.ssl()), 1);
  // Errors left in the queue by earlier calls are dropped, so that the reason checked below
  // belongs to this handshake.
  ERR_clear_error();
  EXPECT_NE(SSL_do_handshake(client.ssl()), 1);
  EXPECT_EQ(ERR_GET_REASON(ERR_peek_last_error()), SSL_R_NO_RENEGOTIATION)
      << ERR_reason_error_string(ERR_peek_last_error());
}

TEST_F(TlsServerTest, ClientCertificatesMustChainToTheClientCa) {
  const PemIdentity trusted = identity("panel");
  // Bears the same name as the trusted identity but is a different certificate, so a check by name
  // alone would let it in and fail the test.
  const PemIdentity stranger = identity("panel");
  const PemIdentity expired = identity("panel", -1);
  TlsFiles files = writeIdentity(serverId_);
  // The expired certificate is listed as a CA too. Its date is then the only ground left for
  // refusing it; otherwise its row would repeat the stranger's.
  files.clientCa = write("clients.pem", trusted.certificate + expired.certificate);
  start(files);
  EXPECT_TRUE(tls_->verifiesClients());
  struct Case {
    const char* name;
    std::optional<PemIdentity> identity;
    bool served;
  } cases[] = {
      {"no certificate", std::nullopt, false},
      {"certificate of another CA", stranger, false},
      {"expired certificate of the CA", expired, false},
      {"certificate of the CA", trusted, true},
      // The agent's own health probe passes the same check.
      {"the probe's certificate", tls_->probeIdentity(), true},
  };
  for (const auto& c : cases) {
    // In TLS 1.3 the client finishes its handshake before the server has judged its certificate,
    // so the refusal shows up only when the client reads. In TLS 1.2 the handshake itself fails.
    // Both versions are pinned in turn to cover both ways.
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
      TlsClientOptions options = trusting();
      options.identity = c.identity;
      options.minVersion = options.maxVersion = version;
      const std::string answer = exchange(options, kCheck);
      EXPECT_EQ(answer.ends_with("\r\n\r\nup"), c.served)
          << c.name << (version == TLS1_2_VERSION ? " (TLS 1.2): " : " (TLS 1.3): ") << answer;
    }
  }
}

TEST_F(TlsServerTest, AReloadServesTheNewFilesToNewConnectionsOnly) {
  const TlsFiles files = writeIdentity(serverId_);
  start(files);
  // This connection stays open across the reload on purpose; it is used again further down.
  TlsClient before(port());
  ASSERT_TRUE(before.handshake());
  EXPECT_EQ(peerFingerprint(before.ssl()), fingerprintOf(serverId_));

  const PemIdentity renewed = identity("localhost", 90);
  // The new files go to the same paths, because reload() takes no arguments and reads again the
  // paths given to load().
  write("server.pem", renewed.certificate);
  write("server.key", renewed.privateKey);
  ASSERT_TRUE(tls_->reload().has_value());
  {
    TlsClient after(port());
    ASSERT_TRUE(after.handshake());
    EXPECT_EQ(peerFingerprint(after.ssl()), fingerprintOf(renewed));
  }
  // The connection made before goes on with what it started with.
  before.send(kCheck);
  EXPECT_TRUE(before.readAnswer().ends_with("\r\n\r\nup"));

  // Half-written files (the certificate renewed, its key not yet): the reload fails and the
  // files in use stay.
  write("server.pem", serverId_.certificate);
  auto failed = tls_->reload();
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message.starts_with("tls_key: " + files.privateKey +
                                                 ": does not match the certificate"))
      << failed.error().message;
  TlsClient later(port());
  ASSERT_TRUE(later.handshake());
  // A failed reload has to leave the certificate and key in use as a pair. Had the certificate
  // been taken over before its key was checked, this would show the older fingerprint.
  EXPECT_EQ(peerFingerprint(later.ssl()), fingerprintOf(renewed));
  later.send(kCheck);
  EXPECT_TRUE(later.readAnswer().ends_with("\r\n\r\nup"));
}

TEST_F(TlsServerTest, PlainHttpOnTheTlsPortIsToldWhyAndClosed) {
  start(writeIdentity(serverId_));
  RawClient client(port());
  client.send(kCheck);
  const std::string body = "Client sent an HTTP request to an HTTPS server.\n";
  // The whole answer is compared, and it arrives in the clear, since this client never began a
  // handshake and could not read a TLS alert. The body counts 48 bytes with its newline.
  EXPECT_EQ(client.readAnswer(),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_TRUE(client.closedByPeer());
}

// The time limits hold as without TLS; a handshake counts against the head's limit.
TEST_F(TlsServerTest, AnUnfinishedHandshakeOrRequestIsClosedAtItsLimit) {
  start(writeIdentity(serverId_));
  // A TLS record header announcing a 512-byte handshake message, then its bytes one at a time.
  const std::string partialHello =
      std::string("\x16\x03\x01\x02\x00\x01", 6) + std::string(100, 'a');
  struct Case {
    const char* name;
    bool handshake;                           // complete the handshake first
    std::function<void(TlsClient&)> prepare;  // over TLS, before the wait
    // Steady bytes must not push the limit back. At 50 ms each, the 106 bytes of partialHello
    // would take more than 5 s, so the close at 300 ms falls in the middle of them.
    std::string dribble;                      // one byte every 50 ms while waiting
    milliseconds limit;
  } cases[] = {
      {"silent connection", false, nullptr, "", kHead},
      {"handshake sent a byte at a time", false, nullptr, partialHello, kHead},
      {"handshake done, no request", true, nullptr, "", kHead},
      {"handshake done, head a byte at a time", true, nullptr,
       "GET /check HTTP/1.1\r\nX-Slow: ", kHead},
      {"kept-alive connection left idle", true,
       [](TlsClient& client) {
         client.send(kCheck);
         EXPECT_TRUE(client.readAnswer().ends_with("\r\n\r\nup"));
       },
       "", kIdle},
      {"body that stops half way", true,
       [](TlsClient& client) { client.send(kEchoHead + "10\r\n\r\nhalf"); }, "", kBodyStall},
  };
  // The cases share one server, so its counter goes up by exactly one with each of them. A close
  // for some other reason would leave the count behind.
  std::uint64_t timedOut = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsClient client(port());
    std::optional<Clock::duration> closedAfter;
    if (!c.handshake) {
      // Without a handshake there is no session to read through, so the close is awaited on the
      // socket itself.
      closedAfter = client.waitForCloseRaw(c.limit + kLate, c.dribble, 50ms);
    } else {
      ASSERT_TRUE(client.handshake());
      if (c.prepare) c.prepare(client);
      closedAfter = client.waitForClose(c.limit + kLate, c.dribble, 50ms);
    }
    ASSERT_TRUE(closedAfter.has_value())
        << "still open after " << (c.limit + kLate).count() << " ms";
    // The upper bound is already enforced by the length of the wait above, so only a close that
    // came too early is left to check.
    EXPECT_GE(ms(*closedAfter), c.limit - kEarly);
    EXPECT_EQ(client.received(), "");
    EXPECT_EQ(server_->timedOutConnections(), ++timedOut);
  }
}

TEST_F(TlsServerTest, KeptAliveAndPipelinedRequestsAreServedInTurn) {
  start(writeIdentity(serverId_));
  TlsClient client(port());
  ASSERT_TRUE(client.handshake());
  // Two requests in one record, then two records in one segment: the server reads both records
  // from the socket at once and its TLS layer holds the second, with nothing left to wait for
  // on the socket.
  client.send(kEchoHead + "5\r\n\r\nfirst" + kEchoHead + "6\r\n\r\nsecond");
  EXPECT_TRUE(client.readAnswer().ends_with("\r\n\r\nfirst"));
  EXPECT_TRUE(client.readAnswer().ends_with("\r\n\r\nsecond"));
  int cork = 1;
  // While corked, the kernel holds back partial segments, so the two records written next leave
  // together when the cork is removed.
  setsockopt(client.fd(), IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
  client.send(kEchoHead + "5\r\n\r\nthree");
  client.send(kEchoHead + "4\r\n\r\nfour");
  cork = 0;
  setsockopt(client.fd(), IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
  EXPECT_TRUE(client.readAnswer().ends_with("\r\n\r\nthree"));
  EXPECT_TRUE(client.readAnswer().ends_with("\r\n\r\nfour"));
  // A first request of exactly the server's first read (512 bytes) and a second one in the same
  // record: the second waits inside the TLS layer, with nothing for the server's buffer or the
  // socket to show.
  const std::size_t bodySize = 512 - (kEchoHead + "000\r\n\r\n").size();
  std::string exact = kEchoHead + std::to_string(bodySize) + "\r\n\r\n";
  exact += std::string(bodySize, 'x');
  // Guards the sum above: if the head changes and the total is no longer 512, the second request
  // would not start right at the edge of the first read and the case would test nothing special.
  ASSERT_EQ(exact.size(), 512u);
  client.send(exact + kEchoHead + "5\r\n\r\nafter");
  EXPECT_TRUE(client.readAnswer().ends_with(std::string(10, 'x')));
  EXPECT_TRUE(client.readAnswer().ends_with("\r\n\r\nafter"));
  // Longer than the head limit, within the idle limit.
  std::this_thread::sleep_for(2 * kHead);
  client.send(kEchoHead + "4\r\n\r\nlast");
  EXPECT_TRUE(client.readAnswer().ends_with("\r\n\r\nlast"));
  EXPECT_EQ(server_->timedOutConnections(), 0u);
}

// An answer framed by the close ends with close_notify; one cut short does not, so that the
// client cannot take it for whole.
TEST_F(TlsServerTest, OnlyAWholeAnswerEndsWithCloseNotify) {
  start(writeIdentity(serverId_));
  {
    TlsClient client(port());
    ASSERT_TRUE(client.handshake());
    // HTTP/1.0 knows no chunked coding and the length of a stream is not known ahead, so the end
    // of the connection is the only mark for the end of the body.
    client.send("GET /stream HTTP/1.0\r\n\r\n");
    auto [all, clean] = client.readToTheEnd();
    EXPECT_EQ(all, "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
                       std::string(400000, 's'));
    EXPECT_TRUE(clean);
  }
  {
    TlsClient client(port());
    ASSERT_TRUE(client.handshake());
    client.send("GET /broken HTTP/1.0\r\n\r\n");
    auto [all, clean] = client.readToTheEnd();
    EXPECT_EQ(all, "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nfirst");
    // The status says 200 and "first" looks like a full body, so the missing close_notify is all
    // that tells the client that the answer was cut short.
    EXPECT_FALSE(clean);
  }
}

TEST_F(TlsServerTest, TheAllowListAndTheTokenHoldOverTls) {
  start(writeIdentity(serverId_));
  // Published after the server started, so the requests below also show that a running server
  // follows a new configuration.
  configure({"127.0.0.1"}, "tok");
  const TlsClientOptions options = trusting();
  EXPECT_TRUE(
      exchange(options, kEchoHead + "2\r\n\r\nhi").starts_with("HTTP/1.1 401 Unauthorized\r\n"));
  EXPECT_TRUE(exchange(options,
                       "POST /echo HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\n"
                       "Content-Length: 2\r\n\r\nhi")
                  .ends_with("\r\n\r\nhi"));
  EXPECT_TRUE(exchange(options, kCheck).ends_with("\r\n\r\nup"));

  // Unlisted: refused from the head, before the body, which never comes.
  configure({"10.0.0.1"}, "tok");
  TlsClient client(port(), options);
  ASSERT_TRUE(client.handshake());
  client.send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\nContent-Length: 100\r\n\r\n");
  EXPECT_EQ(client.readAnswer(),
            "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // The body of 100 bytes never comes, yet the connection has to close within 300 ms. That is well
  // before the 600 ms body stall limit, so the refusal itself closes it and not a timeout.
  EXPECT_TRUE(client.waitForClose(kHead).has_value());
}

}  // namespace
}  // namespace tarvo
