// The cryptography the update client needs, standing in for CNG: SHA-256 (whole and
// streamed), ECDSA P-256 signature checks with a raw public key, and base64 decoding.
// Backed by OpenSSL's libcrypto. Any thread; a Sha256 object is used by one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

using Sha256Digest = std::array<uint8_t, 32>;

// A streamed SHA-256. An object whose creation failed stays empty and every call on it
// fails quietly (finish returns false).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  bool valid() const { return ctx_ != nullptr; }
  void update(const void* data, size_t n);
  bool finish(Sha256Digest* out);

 private:
  void* ctx_ = nullptr;
};

// SHA-256 of the bytes; false when the hash service failed.
bool sha256(std::string_view data, Sha256Digest* out);

// Verifies an ECDSA P-256 signature (r then s, 32 bytes each, big-endian) of a SHA-256
// digest with the public key given as X then Y (32 bytes each, big-endian). False for a
// key that is not a point of the curve and for a signature that does not hold.
bool ecdsa_p256_verify(const Sha256Digest& digest, const uint8_t rs[64], const uint8_t key[64]);

// Standard base64 (line breaks and blanks between the characters are passed over, "="
// padding at the end). False for an empty text or any other character or a bad length.
bool base64_decode(std::string_view text, std::string* out);

}  // namespace platform
