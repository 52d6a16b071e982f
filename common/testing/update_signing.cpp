// Manifest signing for tests (see update_signing.h).
#include "common/testing/update_signing.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>

namespace testsign {

std::string base64(const std::string& bytes) {
  // Every started group of three bytes becomes four characters, and EVP_EncodeBlock adds a closing
  // zero byte that its return value leaves out. Four bytes need 4 * 2 + 1 = 9 places, and the text
  // is then cut to 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Signer::Signer() {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  pkey_ = pkey;
  uint8_t point[65] = {};
  size_t len = 0;
  EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len);
  // The uncompressed point is one format byte followed by X and Y of 32 bytes each; key holds only
  // the coordinates.
  std::memcpy(key, point + 1, 64);
}

Signer::~Signer() { EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_)); }

std::string Signer::sign(const std::string& message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, static_cast<EVP_PKEY*>(pkey_));
  size_t len = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  // Without a buffer, this call gives only the largest possible size. A DER signature varies in
  // length, so the second call sets len to the real one and the string is cut to it.
  EVP_DigestSign(ctx, nullptr, &len, data, message.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len, data, message.size());
  sig.resize(len);
  EVP_MD_CTX_free(ctx);
  return sig;
}

std::string Signer::key_hex() const {
  std::string hex;
  char b[3];
  for (uint8_t v : key) {
    std::snprintf(b, sizeof b, "%02x", v);
    hex += b;
  }
  return hex;
}

std::string envelope(const std::string& payload, const std::string& sig) {
  // Base64 text has no quotes or backslashes, so it goes into the JSON unescaped.
  return "{\"payload\":\"" + base64(payload) + "\",\"sig\":\"" + base64(sig) + "\"}";
}

}  // namespace testsign
