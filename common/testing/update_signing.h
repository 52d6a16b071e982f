// A manifest-signing key pair made in the test, and the signed envelope the maker's site
// sends, for the update client's and the updater's tests.
#pragma once

#include <cstdint>
#include <string>

namespace testsign {

std::string base64(const std::string& bytes);

// A P-256 key pair: signs messages (DER signature over SHA-256), gives its public key as
// X then Y and as the 128 hexadecimal digits ORVEL_UPDATE_KEY takes.
class Signer {
 public:
  Signer();
  ~Signer();
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;
  std::string sign(const std::string& message) const;
  std::string key_hex() const;
  uint8_t key[64] = {};

 private:
  void* pkey_ = nullptr;
};

// {"payload":<base64 payload>,"sig":<base64 sig>}
std::string envelope(const std::string& payload, const std::string& sig);

}  // namespace testsign
