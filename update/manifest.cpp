// The signed update manifest (see manifest.h).
#include "update/manifest.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/crypto.h"
#include "platform/fs.h"

namespace {

// The maker's manifest-signing public key (P-256, X then Y).
constexpr uint8_t kManifestKey[64] = {
    0x5a, 0xb7, 0xc3, 0xea, 0x6a, 0xb8, 0xce, 0x12, 0x42, 0x1a, 0x3f, 0x25, 0x7c, 0x24, 0x3b, 0xf6,
    0x4a, 0x63, 0xf4, 0xa5, 0x6e, 0x0d, 0xb3, 0x06, 0x66, 0x24, 0x1a, 0x9c, 0x23, 0x30, 0x39, 0x19,
    0x83, 0xc9, 0x1f, 0xd4, 0xdf, 0x34, 0x2b, 0x2c, 0x94, 0x5b, 0xdd, 0x13, 0x92, 0x52, 0x8f, 0xad,
    0xda, 0xd1, 0x48, 0xce, 0xe6, 0x99, 0xf4, 0x6a, 0x7f, 0x01, 0xac, 0x14, 0x7c, 0x49, 0x8c, 0x6d};
constexpr const char* kUpdateSite = "https://www.orvelaudio.com";

// The -1 lets callers tell a bad character from the digit 0.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One DER INTEGER at *pos, right-aligned into 32 bytes.
bool read_der_integer(std::string_view der, size_t* pos, uint8_t out[32]) {
  // Callers keep *pos within der, so the subtraction cannot wrap below zero.
  if (der.size() - *pos < 2 || static_cast<uint8_t>(der[*pos]) != 0x02) return false;
  // One length byte is enough: a P-256 integer takes at most 33 bytes, and the long form starts at
  // 128.
  const size_t len = static_cast<uint8_t>(der[*pos + 1]);
  *pos += 2;
  if (len == 0 || len > der.size() - *pos) return false;
  size_t start = *pos, n = len;
  // DER puts a zero byte before a number whose top bit is set, so a full 32-byte value arrives as
  // 33 bytes. Dropping leading zeros brings it back to 32.
  while (n > 0 && der[start] == 0) {
    ++start;
    --n;
  }
  if (n > 32) return false;
  // Shorter numbers are padded on the left: a one-byte 5 lands in out[31] with 31 zeros before it.
  std::memset(out, 0, 32);
  std::memcpy(out + (32 - n), der.data() + start, n);
  *pos += len;
  return true;
}

}  // namespace

void fill_update_site_and_key(UpdateClientIdentity* identity) {
  identity->site = kUpdateSite;
  std::memcpy(identity->manifest_key, kManifestKey, 64);
  // An empty variable counts as unset and leaves the built-in site in place.
  if (const auto site = platform::get_env("ORVEL_UPDATE_SITE"); site && !site->empty()) identity->site = *site;
  if (const auto key = platform::get_env("ORVEL_UPDATE_KEY"); key && key->size() == 128) {
    uint8_t k[64];
    for (int i = 0; i < 64; ++i) {
      const int hi = hex_value((*key)[2 * i]), lo = hex_value((*key)[2 * i + 1]);
      // One bad digit drops the whole override: the key is replaced only after all 64 pairs are
      // read into k. A site set above stays.
      if (hi < 0 || lo < 0) return;
      k[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    std::memcpy(identity->manifest_key, k, 64);
  }
}

bool verify_p256_signature(std::string_view message, std::string_view der, const uint8_t key[64]) {
  bool any = false;
  for (int i = 0; i < 64; ++i) any = any || key[i] != 0;
  if (!any) return false;
  if (der.size() < 2 || static_cast<uint8_t>(der[0]) != 0x30) return false;
  size_t header = 2, len = static_cast<uint8_t>(der[1]);
  // Below 0x80 the byte is the length itself; 0x81 says that one length byte follows. Two integers
  // of at most 35 bytes with their headers make 70, so longer forms have no use here.
  if (len >= 0x80) {
    if (len != 0x81 || der.size() < 3) return false;
    len = static_cast<uint8_t>(der[2]);
    header = 3;
  }
  // The sequence must fill the signature exactly, so neither cut nor trailing bytes pass.
  if (header + len != der.size()) return false;
  uint8_t rs[64];
  size_t pos = header;
  // The calls must run in this order, r into the first half and s into the second, because each
  // moves pos on to the next integer.
  if (!read_der_integer(der, &pos, rs) || !read_der_integer(der, &pos, rs + 32) || pos != der.size())
    return false;
  platform::Sha256Digest digest;
  if (!platform::sha256(message, &digest)) return false;
  return platform::ecdsa_p256_verify(digest, rs, key);
}

// The signature covers the decoded payload bytes, not the envelope around them, so blanks or extra
// members in the envelope do not matter. parse_update_manifest checks no signature; this has to
// come first.
bool verify_envelope(const uint8_t key[64], std::string_view envelope_text, std::string* payload) {
  JsonValue env;
  if (!json_parse(envelope_text, &env) || env.kind != JsonValue::kObject) return false;
  std::string body, sig;
  if (!platform::base64_decode(json_string(env, "payload"), &body)) return false;
  if (!platform::base64_decode(json_string(env, "sig"), &sig)) return false;
  if (!verify_p256_signature(body, sig, key)) return false;
  *payload = std::move(body);
  return true;
}

// Leaves the entry as it was when value is null or no object, so an absent entry keeps its empty
// defaults.
void read_update_entry(const JsonValue* value, UpdateEntry* entry) {
  if (!value || value->kind != JsonValue::kObject) return;
  entry->suite = json_string(*value, "suite");
  entry->url = json_string(*value, "url");
  entry->sha256 = json_string(*value, "sha256");
  // The number arrives as a double: 5000.7 is cut to 5000, and the cast below is defined only for
  // values under 2^64.
  const double size = json_number(*value, "size", 0);
  // A negative, non-finite or oversized count is no size.
  entry->size = std::isfinite(size) && size >= 1 && size < 18446744073709551616.0
                    ? static_cast<uint64_t>(size)
                    : 0;
}

// Needs a fresh manifest because products and changed are added to and never cleared.
bool parse_update_manifest(std::string_view text, UpdateManifest* m) {
  JsonValue v;
  if (!json_parse(text, &v) || v.kind != JsonValue::kObject) return false;
  m->suite = json_string(v, "suite");
  m->date = json_string(v, "date");
  m->notes = json_string(v, "notes");
  m->notes_url = json_string(v, "notes_url");
  // Versions that are not strings are skipped. For a repeated product the last one wins, whereas
  // json_member takes the first.
  if (const JsonValue* p = json_member(v, "products"); p && p->kind == JsonValue::kObject) {
    for (const auto& [name, version] : p->members)
      if (version.kind == JsonValue::kString) m->products[name] = version.text;
  }
  if (const JsonValue* c = json_member(v, "changed"); c && c->kind == JsonValue::kArray) {
    for (const JsonValue& e : c->elements)
      if (e.kind == JsonValue::kString) m->changed.push_back(e.text);
  }
  read_update_entry(json_member(v, "installer"), &m->installer);
  read_update_entry(json_member(v, "previous"), &m->previous);
  // The previous entry plays no part here, so a manifest without one is still valid.
  m->valid = !m->suite.empty() && !m->date.empty() && !m->installer.url.empty() &&
             m->installer.sha256.size() == 64 && m->installer.size > 0;
  return m->valid;
}

UpdateOffer update_offer_for(const UpdateClientIdentity& identity, const UpdateManifest& manifest) {
  UpdateOffer offer;
  if (!manifest.valid) return offer;
  const auto it = manifest.products.find(identity.product);
  if (it == manifest.products.end()) return offer;
  // Strictly newer only: an equal or older version in the manifest leaves the offer empty, so no
  // downgrade is offered.
  if (compare_versions(it->second, identity.version) > 0) {
    offer.available = true;
    offer.version = it->second;
    offer.suite = manifest.suite;
    offer.date = manifest.date;
    offer.notes = manifest.notes;
    offer.notes_url = manifest.notes_url;
    offer.changed = manifest.changed;
  }
  return offer;
}

// Walks both texts segment by segment until one pair differs: for "0.10.0" and "0.9" the zeros
// match, then 10 against 9 gives 1.
int compare_versions(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  auto segment = [](std::string_view s, size_t* p) {
    uint32_t v = 0;
    while (*p < s.size() && s[*p] != '.') {
      if (s[*p] >= '0' && s[*p] <= '9') v = v * 10u + static_cast<uint32_t>(s[*p] - '0');
      ++*p;
    }
    return v;
  };
  while (i < a.size() || j < b.size()) {
    const uint32_t x = segment(a, &i), y = segment(b, &j);
    if (x != y) return x < y ? -1 : 1;
    // Steps over the dot. A text that has ended stays at its end, where segment gives 0, so "1.2"
    // equals "1.2.0".
    if (i < a.size()) ++i;
    if (j < b.size()) ++j;
  }
  return 0;
}
