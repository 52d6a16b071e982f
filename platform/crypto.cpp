// SHA-256, ECDSA P-256 and base64 over libcrypto (see crypto.h).
#include "platform/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <vector>

namespace platform {

// The context is stored only after the digest has started, so a non-null ctx_ means it is ready
// for data.
Sha256::Sha256() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1) {
    ctx_ = ctx;
  } else {
    EVP_MD_CTX_free(ctx);
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

// A failed update drops the context, so the error sticks and finish returns false. Zero-length
// input is skipped before libcrypto sees the pointer, which may be null for an empty view.
void Sha256::update(const void* data, size_t n) {
  if (ctx_ && n != 0 && EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, n) != 1) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    ctx_ = nullptr;
  }
}

// Ends the object's use: the context is freed whether or not the digest came out, so a second
// finish returns false and later updates do nothing.
bool Sha256::finish(Sha256Digest* out) {
  if (!ctx_) return false;
  unsigned int len = 0;
  const bool ok = EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out->data(), &len) == 1 && len == 32;
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
  ctx_ = nullptr;
  return ok;
}

bool sha256(std::string_view data, Sha256Digest* out) {
  Sha256 h;
  h.update(data.data(), data.size());
  return h.finish(out);
}

// Builds a libcrypto key from the raw point, checks it, then re-encodes the raw r and s as DER,
// the form EVP_PKEY_verify takes. The digest is verified as given, without hashing it again.
bool ecdsa_p256_verify(const Sha256Digest& digest, const uint8_t rs[64], const uint8_t key[64]) {
  // The public key as an uncompressed point (0x04, X, Y).
  uint8_t point[65];
  point[0] = 0x04;
  for (int i = 0; i < 64; ++i) point[1 + i] = key[i];
  bool ok = false;
  EVP_PKEY* pkey = nullptr;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  if (bld && from &&
      OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) == 1 &&
      OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point) == 1 &&
      (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr && EVP_PKEY_fromdata_init(from) == 1 &&
      EVP_PKEY_fromdata(from, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1) {
    // The point must lie on the curve.
    EVP_PKEY_CTX* check = EVP_PKEY_CTX_new(pkey, nullptr);
    const bool on_curve = check && EVP_PKEY_public_check(check) == 1;
    EVP_PKEY_CTX_free(check);
    ECDSA_SIG* sig = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(rs, 32, nullptr);
    BIGNUM* s = BN_bin2bn(rs + 32, 32, nullptr);
    unsigned char* der = nullptr;
    int der_len = 0;
    if (on_curve && sig && r && s && ECDSA_SIG_set0(sig, r, s) == 1) {
      // ECDSA_SIG_set0 takes both numbers on success; clearing the pointers keeps the BN_free
      // calls below from freeing them twice. On failure they are still ours and are freed there.
      r = s = nullptr;  // owned by sig now
      der_len = i2d_ECDSA_SIG(sig, &der);
    }
    // der_len stays 0 when an earlier step failed, so vctx is null and ok ends up false.
    EVP_PKEY_CTX* vctx = der_len > 0 ? EVP_PKEY_CTX_new(pkey, nullptr) : nullptr;
    ok = vctx && EVP_PKEY_verify_init(vctx) == 1 &&
         EVP_PKEY_verify(vctx, der, static_cast<size_t>(der_len), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(vctx);
    OPENSSL_free(der);
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
  }
  // Success and failure both arrive here; the free functions accept null, so steps that never ran
  // need no special case.
  EVP_PKEY_free(pkey);
  EVP_PKEY_CTX_free(from);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return ok;
}

bool base64_decode(std::string_view text, std::string* out) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
    const bool b64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     c == '+' || c == '/' || c == '=';
    if (!b64) return false;
    clean.push_back(c);
  }
  if (clean.empty() || clean.size() % 4 != 0) return false;
  size_t pad = 0;
  while (pad < 2 && clean[clean.size() - 1 - pad] == '=') ++pad;
  // "QQ==" has pad 2 and its first "=" at 2, which is not below 4 - 2, so it passes; "Q=Q=" has
  // pad 1 and "=" at 1, below 3, so it is refused. Text without "=" gives npos and passes.
  if (clean.find('=') < clean.size() - pad) return false;  // "=" only at the end
  std::vector<unsigned char> buf(clean.size() / 4 * 3 + 1);
  const int n = EVP_DecodeBlock(buf.data(), reinterpret_cast<const unsigned char*>(clean.data()),
                                static_cast<int>(clean.size()));
  if (n < 0 || static_cast<size_t>(n) < pad) return false;
  // EVP_DecodeBlock counts padding as decoded zero bytes: "QQ==" returns 3, and taking off pad 2
  // leaves the one real byte.
  out->assign(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n) - pad);
  return true;
}

}  // namespace platform
