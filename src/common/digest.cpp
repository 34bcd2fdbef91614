#include "common/digest.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace tarvo {

Sha256Digest sha256(std::string_view data) {
  Sha256Digest digest{};
  unsigned int size = 0;
  // Fails only when OpenSSL cannot run at all; the recovery layer turns the throw into a 500.
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != digest.size()) {
    throw std::runtime_error("sha256 failed");
  }
  return digest;
}

}  // namespace tarvo
