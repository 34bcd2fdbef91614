/*
 * Builds a server-side TLS context from PEM files and lets it be replaced while in use. load makes
 * a self-signed identity for the health probe, builds the first context and publishes it; reload
 * builds another from the same paths and the same identity. A build works on a fresh context that
 * is published only when it has succeeded, so a failed reload leaves the earlier context and
 * expiry text in place. The helpers share OpenSSL's per-thread error queue, so the order in which
 * they read and clear it decides what a message says.
 */
#include "api/server_tls.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/ssl/context.hpp>
#include <ctime>

#include "common/file_io.h"

namespace tarvo {
namespace {

namespace ssl = boost::asio::ssl;

// A deleter with the free function in its type, so the pointers below store no function pointer
// and an early return still frees what was made.
template <auto Free>
struct OpenSslFree {
  template <typename T>
  void operator()(T* object) const {
    Free(object);
  }
};
using BioPtr = std::unique_ptr<BIO, OpenSslFree<BIO_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSslFree<X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, OpenSslFree<BN_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, OpenSslFree<X509_EXTENSION_free>>;

// TLS 1.2 suites: forward secrecy and AEAD only (TLS 1.3's own suites are all of that kind).
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

constexpr unsigned char kSessionContext[] = "tarvo-agent-api";

// The reason of OpenSSL's latest error, with its queue emptied so the next call starts clean.
std::string openSslError() {
  // Read before the queue is cleared; a code without a registered reason gives "unknown error".
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : "unknown error";
}

// A key that asks for a passphrase fails instead of prompting on a terminal.
int noPassphrase(char*, int, int, void*) { return -1; }

// The BIO reads the caller's memory without copying it, so the text must outlive the BIO. The
// callers here declare the text first, which destroys it last.
BioPtr memoryBio(std::string_view pem) {
  return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

// True when reading PEM blocks stopped at the end of the text, not at a damaged block.
bool readToTheEnd() {
  const unsigned long last = ERR_peek_last_error();
  // Running out of PEM blocks is itself reported as "no start line", so that error is the normal
  // end of a file and is cleared. Any other error stays queued for openSslError to name.
  if (last == 0 ||
      (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE)) {
    ERR_clear_error();
    return true;
  }
  return false;
}

// The file's text; a private key's copy is wiped when it goes.
struct FileText {
  std::string text;
  bool secret = false;
  ~FileText() {
    if (secret) OPENSSL_cleanse(text.data(), text.size());
  }
};

// Puts the setting's name before a read error, so the message tells which of the files failed. The
// caller sets `secret` on `out` beforehand, which gets the text wiped on every way out.
Result<void> readFile(std::string_view key, const std::string& path, FileText& out) {
  auto text = readWholeFile(path);
  if (!text) return fail(std::string(key) + ": " + text.error().message);
  out.text = std::move(*text);
  return {};
}

std::unexpected<Error> badFile(std::string_view key, const std::string& path,
                               std::string_view why) {
  return fail(std::string(key) + ": " + path + ": " + std::string(why));
}

// The expiry as text for people; a time OpenSSL cannot convert becomes a phrase, not a failure.
std::string utcText(const ASN1_TIME* time) {
  std::tm parts{};
  if (ASN1_TIME_to_tm(time, &parts) != 1) return "an unreadable time";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

// Loads the server's certificate, its chain and its key in that order: the first block of the file
// must be the server's own certificate, and the blocks after it are sent along as the chain.
// `notAfter` is filled before the key is checked, so it counts only when the whole call succeeds.
Result<void> useChain(SSL_CTX* context, const TlsFiles& files, std::string& notAfter) {
  FileText pem;
  if (auto read = readFile("tls_cert", files.certificate, pem); !read) return read;
  BioPtr bio = memoryBio(pem.text);
  X509Ptr leaf(PEM_read_bio_X509_AUX(bio.get(), nullptr, noPassphrase, nullptr));
  if (!leaf) {
    return badFile("tls_cert", files.certificate,
                   "no certificate in PEM form (" + openSslError() + ")");
  }
  // Must come before the chain is added, as OpenSSL attaches chain certificates to the context's
  // current certificate.
  if (SSL_CTX_use_certificate(context, leaf.get()) != 1) {
    return badFile("tls_cert", files.certificate, openSslError());
  }
  // A raw pointer, because a successful add0 call hands ownership to the context; only on failure
  // is the certificate still ours to free.
  while (X509* next = PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr)) {
    if (SSL_CTX_add0_chain_cert(context, next) != 1) {
      X509_free(next);
      return badFile("tls_cert", files.certificate, openSslError());
    }
  }
  if (!readToTheEnd()) {
    return badFile("tls_cert", files.certificate,
                   "damaged certificate in the chain (" + openSslError() + ")");
  }
  // The expiry of the server's own certificate only; the chain's dates are not looked at.
  notAfter = utcText(X509_get0_notAfter(leaf.get()));

  FileText keyPem{.text = {}, .secret = true};
  if (auto read = readFile("tls_key", files.privateKey, keyPem); !read) return read;
  BioPtr keyBio = memoryBio(keyPem.text);
  KeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassphrase, nullptr));
  if (!key) {
    return badFile("tls_key", files.privateKey,
                   "no unencrypted private key in PEM form (" + openSslError() + ")");
  }
  // Compared before the context sees the key, so that a mismatched pair gets a message naming both
  // files. OpenSSL's own reason is cleared because this message replaces it.
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return badFile("tls_key", files.privateKey,
                   "does not match the certificate in tls_cert " + files.certificate);
  }
  if (SSL_CTX_use_PrivateKey(context, key.get()) != 1) {
    return badFile("tls_key", files.privateKey, openSslError());
  }
  return {};
}

// Makes the context demand a client certificate that verifies against the CAs in client_ca or is
// the probe's own. The subject names of those CAs are also sent to clients as a hint about which
// certificate to offer; the probe's name is not among them.
Result<void> requireClientCertificates(SSL_CTX* context, const TlsFiles& files,
                                       const PemIdentity& probe) {
  FileText pem;
  if (auto read = readFile("client_ca", files.clientCa, pem); !read) return read;
  BioPtr bio = memoryBio(pem.text);
  // Borrowed from the context, which goes on owning it.
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  // Owned here until SSL_CTX_set_client_CA_list takes it, so each return before that point has to
  // free the list and its names.
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
  int count = 0;
  while (X509Ptr ca{PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr)}) {
    // The store takes its own reference, so `ca` still releases the one it holds at the end of
    // each round.
    if (X509_STORE_add_cert(store, ca.get()) != 1) {
      sk_X509_NAME_pop_free(names, X509_NAME_free);
      return badFile("client_ca", files.clientCa, openSslError());
    }
    // The subject name belongs to the certificate, so the list gets a copy that can outlive it.
    sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(ca.get())));
    ++count;
  }
  // The count is tested first: with no certificate found, readToTheEnd is not called and the
  // reason stays queued for the message.
  if (count == 0 || !readToTheEnd()) {
    sk_X509_NAME_pop_free(names, X509_NAME_free);
    return badFile("client_ca", files.clientCa,
                   (count == 0 ? "no certificate in PEM form (" : "damaged certificate (") +
                       openSslError() + ")");
  }
  SSL_CTX_set_client_CA_list(context, names);  // takes the list

  // The health probe's own certificate, trusted as itself only: it is no CA, so it signs nothing.
  BioPtr probeBio = memoryBio(probe.certificate);
  X509Ptr probeCertificate(PEM_read_bio_X509(probeBio.get(), nullptr, noPassphrase, nullptr));
  if (!probeCertificate || X509_STORE_add_cert(store, probeCertificate.get()) != 1) {
    return fail("client_ca: the health probe's certificate: " + openSslError());
  }
  // SSL_VERIFY_PEER alone would let in a client that sends no certificate; the second flag ends
  // that handshake. With no callback, OpenSSL's own verdict stands.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return {};
}

Result<void> addExtension(X509* certificate, int nid, const char* value) {
  X509V3_CTX settings;
  // The certificate is passed as issuer and as subject, since it signs itself.
  X509V3_set_ctx(&settings, certificate, certificate, nullptr, nullptr, 0);
  ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &settings, nid, value));
  // X509_add_ext stores a copy, so the extension made here is freed on return; -1 appends it after
  // the others.
  if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1)
    return fail(openSslError());
  return {};
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text is copied out before the BIO goes. A
  // negative size counts as empty.
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(std::max(size, 0L)));
}

}  // namespace

// Makes a P-256 key and a certificate signed with it, usable as server and as client, with
// `commonName` as both its CN and its DNS name. Both come back as PEM text.
Result<PemIdentity> makeSelfSignedIdentity(std::string_view commonName, int days) {
  KeyPtr key(EVP_EC_gen("P-256"));
  X509Ptr certificate(X509_new());
  if (!key || !certificate) return fail("self-signed certificate: " + openSslError());
  X509* c = certificate.get();
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1)
    return fail("self-signed certificate: " + openSslError());
  serial[0] &= 0x7F;  // a positive number
  BignumPtr number(BN_bin2bn(serial, sizeof serial, nullptr));
  const std::string name(commonName);
  const std::string altName = "DNS:" + name;
  // The validity starts an hour before now, which tolerates a slightly slow clock, and ends `days`
  // from now. A zero or negative `days` moves the start back too, so it stays before the end: -5
  // gives a certificate valid from six days and an hour ago until five days ago. The issuer is
  // copied from the subject, so the name must be set first, and signing comes last because the
  // signature covers all the rest.
  bool made = X509_set_version(c, X509_VERSION_3) == 1 && number &&
              BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(c)) != nullptr &&
              X509_time_adj_ex(X509_getm_notBefore(c), std::min(0, days - 1), -3600, nullptr) &&
              X509_time_adj_ex(X509_getm_notAfter(c), days, 0, nullptr) &&
              X509_set_pubkey(c, key.get()) == 1 &&
              X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(name.c_str()), -1,
                                         -1, 0) == 1 &&
              X509_set_issuer_name(c, X509_get_subject_name(c)) == 1;
  // No key usage extension: a self-signed certificate that is trusted as itself must not be
  // refused for lacking the right to sign certificates; CA:FALSE keeps it from signing others.
  made = made && addExtension(c, NID_basic_constraints, "critical,CA:FALSE") &&
         addExtension(c, NID_ext_key_usage, "serverAuth,clientAuth") &&
         addExtension(c, NID_subject_alt_name, altName.c_str()) &&
         X509_sign(c, key.get(), EVP_sha256()) > 0;
  if (!made) return fail("self-signed certificate: " + openSslError());

  // The key is written without a cipher, so its PEM text is unencrypted.
  BioPtr certificateOut(BIO_new(BIO_s_mem()));
  BioPtr keyOut(BIO_new(BIO_s_mem()));
  if (!certificateOut || !keyOut || PEM_write_bio_X509(certificateOut.get(), c) != 1 ||
      PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1) {
    return fail("self-signed certificate: " + openSslError());
  }
  return PemIdentity{bioText(certificateOut.get()), bioText(keyOut.get())};
}

// The result of one build, kept apart from the published members until the caller stores it.
struct ServerTls::Built {
  std::shared_ptr<ssl::context> context;
  std::string notAfter;
};

Result<ServerTls::Built> ServerTls::build(const TlsFiles& files, const PemIdentity& probe) {
  Built built{std::make_shared<ssl::context>(ssl::context::tls_server), {}};
  SSL_CTX* context = built.context->native_handle();
  // Errors left on this thread by earlier OpenSSL calls would otherwise be taken for this build's,
  // for instance by readToTheEnd.
  ERR_clear_error();
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION);
  SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  if (SSL_CTX_set_cipher_list(context, kTls12Ciphers) != 1) return fail(openSslError());
  // Resumption by tickets only: no server-side session cache that grows with the clients.
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  // OpenSSL refuses to resume sessions when client certificates are verified and no context id is
  // set. The size leaves out the terminating zero, giving 15 bytes.
  SSL_CTX_set_session_id_context(context, kSessionContext, sizeof kSessionContext - 1);
  // Lets idle connections give back their read and write buffers.
  SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);

  if (auto chain = useChain(context, files, built.notAfter); !chain) {
    return std::unexpected(chain.error());
  }
  // Without a client_ca path the context keeps OpenSSL's default and asks clients for no
  // certificate.
  if (!files.clientCa.empty()) {
    if (auto clients = requireClientCertificates(context, files, probe); !clients) {
      return std::unexpected(clients.error());
    }
  }
  return built;
}

Result<std::unique_ptr<ServerTls>> ServerTls::load(TlsFiles files) {
  // Made once per object and kept for reload, so the probe's certificate remains accepted after
  // the files change.
  auto probe = makeSelfSignedIdentity("tarvo-agent-probe", 36500);
  if (!probe) return std::unexpected(probe.error());
  auto built = build(files, *probe);
  if (!built) return std::unexpected(built.error());
  // The paths and the probe's identity are moved only now, after build has read them.
  std::unique_ptr<ServerTls> tls(new ServerTls(std::move(files), std::move(*probe)));
  tls->current_.store(std::move(built->context));
  tls->notAfter_.store(std::make_shared<const std::string>(std::move(built->notAfter)));
  return tls;
}

ServerTls::~ServerTls() = default;

// Reads the same paths again and swaps in the result. A caller still holding the pointer from an
// earlier context() call keeps the old context alive until it lets go.
Result<void> ServerTls::reload() {
  auto built = build(files_, probe_);
  if (!built) return std::unexpected(built.error());
  current_.store(std::move(built->context));
  notAfter_.store(std::make_shared<const std::string>(std::move(built->notAfter)));
  return {};
}

std::shared_ptr<ssl::context> ServerTls::context() const { return current_.load(); }

// load stores a text before it hands the object out, so the pointer is not null here. The copy is
// made while the loaded pointer still holds the text, so a reload at the same moment cannot free
// it.
std::string ServerTls::notAfter() const { return *notAfter_.load(); }

}  // namespace tarvo
