// The signed envelope with a key pair made in the test, the manifest's validity rules,
// the offer matrix against version 0.6.7 and the version comparison.
#include "update/manifest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/testing/update_signing.h"
#include "platform/crypto.h"

namespace {

using testsign::base64;
using testsign::envelope;
using testsign::Signer;

// r and s of a DER signature, each without leading zeros.
void split_der(const std::string& der, std::string* r, std::string* s) {
  // Skips the sequence tag and a single length byte, so this reads the short length form alone.
  // Two 32-byte integers need at most 2 * (2 + 33) = 70 content bytes, which one length byte
  // holds.
  size_t pos = 2;
  auto integer = [&](std::string* out) {
    // pos stands on the integer's tag, the length is at pos + 1 and the value starts at pos + 2.
    // The cast keeps a length byte from being read as negative.
    const size_t len = static_cast<uint8_t>(der[pos + 1]);
    *out = der.substr(pos + 2, len);
    // Advances by the encoded length before the zeros are stripped, so the second call starts
    // exactly on the tag of s.
    pos += 2 + len;
    while (!out->empty() && (*out)[0] == '\0') out->erase(0, 1);
  };
  integer(r);
  integer(s);
}

// Writes v as given and adds no zero byte when its top bit is set, so the caller decides how many
// leading zeros the integer carries. The length must stay below 128 to fit one byte.
std::string der_integer(const std::string& v) {
  return std::string("\x02", 1) + static_cast<char>(v.size()) + v;
}

// The long form puts 0x81 before the length byte, which gives the same length in one byte more.
// Content here is about 70 bytes, so a single length byte is enough in both forms.
std::string der_sequence(const std::string& content, bool long_form) {
  std::string head("\x30", 1);
  if (long_form) head += '\x81';
  return head + static_cast<char>(content.size()) + content;
}


// Other tests edit this text by searching for exact pieces of it, so its spacing and values
// matter. The 1 inside "changed" is there to be dropped by the parser, and the two digests use
// different letters so that a replacement hits the installer's one.
const std::string kManifest =
    "{\"suite\":\"2026.12\",\"date\":\"2026-12-01\",\"notes\":\"n\",\"notes_url\":\"https://x/n\","
    "\"products\":{\"renderer\":\"0.6.8\",\"server\":\"0.4.5\"},\"changed\":[\"a\",1,\"b\"],"
    "\"installer\":{\"suite\":\"2026.12\",\"url\":\"https://x/i.exe\",\"sha256\":\"" + std::string(64, 'a') +
    "\",\"size\":1234},\"previous\":{\"suite\":\"2026.11\",\"url\":\"https://x/p.exe\",\"sha256\":\"" +
    std::string(64, 'b') + "\",\"size\":99}}";

TEST(Envelope, SignatureForms) {
  const Signer signer;
  const std::string der = signer.sign(kManifest);
  std::string r, s;
  split_der(der, &r, &s);
  // DER drops leading zeros, so r can be shorter than 32 bytes. Padding it back gives the cases
  // below an exact width: one zero in front makes 33 bytes that still mean the same number, while
  // a 0x01 in front makes 33 significant bytes.
  const std::string pad_r = std::string(32 - r.size(), '\0') + r;  // r as 32 bytes
  struct Case {
    const char* name;
    std::string payload, sig;
    bool ok;
  };
  // Index 10 is the first digit of the suite, so "2026.12" becomes "X026.12". The text remains
  // valid JSON, which leaves the signature as the reason for refusal.
  const std::string changed = std::string(kManifest).replace(10, 1, "X");
  const Case cases[] = {
      {"as signed", kManifest, der, true},
      {"long length form", kManifest, der_sequence(der_integer(r) + der_integer(s), true), true},
      {"33-byte r with a leading zero", kManifest,
       der_sequence(der_integer(std::string(1, '\0') + pad_r) + der_integer(s), false), true},
      {"payload changed by one byte", changed, der, false},
      {"33 significant bytes", kManifest, der_sequence(der_integer("\x01" + pad_r) + der_integer(s), false), false},
      {"trailing bytes after s", kManifest, der_sequence(der_integer(r) + der_integer(s) + std::string("\0", 1), false), false},
      {"bytes after the sequence", kManifest, der + std::string("\0", 1), false},
      {"raw r then s", kManifest, pad_r + std::string(32 - s.size(), '\0') + s, false},
      {"empty", kManifest, "", false},
      {"zero-length r", kManifest, der_sequence(std::string("\x02\x00", 2) + der_integer(s), false), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The marker text shows that a refused envelope leaves the caller's string alone, and that an
    // accepted one replaces it with the exact signed bytes.
    std::string payload = "untouched";
    EXPECT_EQ(verify_envelope(signer.key, envelope(c.payload, c.sig), &payload), c.ok);
    EXPECT_EQ(payload, c.ok ? c.payload : "untouched");
  }
  const uint8_t zero_key[64] = {};
  std::string payload;
  EXPECT_FALSE(verify_envelope(zero_key, envelope(kManifest, der), &payload));
  const Signer other;
  EXPECT_FALSE(verify_envelope(other.key, envelope(kManifest, der), &payload));
  uint8_t off_curve[64];
  // Works on a copy because signer.key is used again below. The copy differs from the real key by
  // one bit, and the signature that passed above must fail with it.
  std::memcpy(off_curve, signer.key, 64);
  off_curve[63] ^= 1;
  EXPECT_FALSE(verify_envelope(off_curve, envelope(kManifest, der), &payload));
  // The signature is genuine here, but the payload is not base64, so the failure comes from
  // decoding. The next call passes valid JSON that is not an object.
  EXPECT_FALSE(verify_envelope(signer.key, "{\"payload\":\"!!\",\"sig\":\"" + base64(der) + "\"}", &payload));
  EXPECT_FALSE(verify_envelope(signer.key, "[1]", &payload));
}

TEST(Manifest, ReadAndValidity) {
  UpdateManifest m;
  ASSERT_TRUE(parse_update_manifest(kManifest, &m));
  EXPECT_EQ(m.products.at("renderer"), "0.6.8");
  EXPECT_EQ(m.changed, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m.installer.size, 1234u);
  EXPECT_EQ(m.previous.url, "https://x/p.exe");

  // Replaces the first match only. If the searched text is no longer in kManifest, find gives npos
  // and replace throws, so a stale search string fails the test instead of silently testing the
  // unchanged manifest.
  auto with = [](const std::string& from, const std::string& to) {
    std::string t = kManifest;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // Each row alters one field of a manifest that parsed above, so the refusal can be put down to
  // that field: a digest one character short or long, a size that is zero, negative or a string,
  // and an empty date.
  const std::pair<std::string, std::string> invalid[] = {
      {std::string(64, 'a'), std::string(63, 'a')},
      {std::string(64, 'a'), std::string(65, 'a')},
      {"\"size\":1234", "\"size\":0"},
      {"\"size\":1234", "\"size\":-5"},
      {"\"size\":1234", "\"size\":\"1234\""},
      {"\"date\":\"2026-12-01\"", "\"date\":\"\""},
  };
  for (const auto& [from, to] : invalid) {
    UpdateManifest bad;
    EXPECT_FALSE(parse_update_manifest(with(from, to), &bad)) << to;
  }
  UpdateManifest twice;
  // With a repeated product the later entry wins, here 0.6.6 over 0.6.8.
  parse_update_manifest(with("\"renderer\":\"0.6.8\"", "\"renderer\":\"0.6.8\",\"renderer\":\"0.6.6\""), &twice);
  EXPECT_EQ(twice.products.at("renderer"), "0.6.6");
  UpdateManifest number;
  // A version that is not a string leaves the product out of the map instead of storing an empty
  // version.
  parse_update_manifest(with("\"renderer\":\"0.6.8\"", "\"renderer\":7"), &number);
  EXPECT_EQ(number.products.count("renderer"), 0u);
  UpdateManifest untouched;
  EXPECT_FALSE(parse_update_manifest("not json", &untouched));
  EXPECT_TRUE(untouched.suite.empty());
}

TEST(Manifest, OfferMatrixAgainst067) {
  UpdateClientIdentity me;
  me.product = "renderer";
  me.version = "0.6.7";
  const std::pair<const char*, bool> cases[] = {
      {"0.6.7", false}, {"0.6.10", true}, {"0.6.7.0", false}, {"0.7", true}, {"0.6", false}, {"0.6.8", true}};
  for (const auto& [version, offered] : cases) {
    UpdateManifest m;
    parse_update_manifest(kManifest, &m);
    m.products["renderer"] = version;
    const UpdateOffer offer = update_offer_for(me, m);
    EXPECT_EQ(offer.available, offered) << version;
    if (offered) {
      EXPECT_EQ(offer.version, version);
      EXPECT_EQ(offer.suite, "2026.12");
      EXPECT_EQ(offer.changed.size(), 2u);
    }
  }
  UpdateManifest m;
  parse_update_manifest(kManifest, &m);
  // A product the manifest does not list gets no offer.
  me.product = "tamsel";
  EXPECT_FALSE(update_offer_for(me, m).available);
  // The manifest still lists renderer 0.6.8, newer than 0.6.7, so the cleared valid flag is what
  // withholds the offer.
  m.valid = false;
  me.product = "renderer";
  EXPECT_FALSE(update_offer_for(me, m).available);
}

TEST(Manifest, CompareVersions) {
  // An empty segment counts as 0, so "1..2" equals "1.0.2". Letters are skipped while the digits
  // around them join: the second segment of "1.2-beta3" reads as 23 and beats 22.
  const std::tuple<const char*, const char*, int> cases[] = {
      {"", "", 0},          {"1", "", 1},          {"1..2", "1.0.2", 0}, {"1.2", "1.2.0", 0},
      {"0.6.10", "0.6.9", 1}, {"1.2a", "1.2", 0},  {"1.2-beta3", "1.22", 1}, {"0.6", "0.6.7", -1},
      {"4294967296", "0", 0},  // segments wrap at 2^32
  };
  for (const auto& [a, b, want] : cases) EXPECT_EQ(compare_versions(a, b), want) << a << " vs " << b;
}

TEST(Manifest, SiteAndKeyComeFromTheEnvironmentOnly) {
  UpdateClientIdentity id;
  // Clears both variables first, so that the first call shows the built-in values even when the
  // test runs in a shell that sets them.
  unsetenv("ORVEL_UPDATE_SITE");
  unsetenv("ORVEL_UPDATE_KEY");
  fill_update_site_and_key(&id);
  EXPECT_EQ(id.site.rfind("https://", 0), 0u);
  bool any = false;
  for (uint8_t b : id.manifest_key) any = any || b != 0;
  EXPECT_TRUE(any);
  setenv("ORVEL_UPDATE_SITE", "https://127.0.0.1:4443", 1);
  // 128 hex digits make the 64 key bytes, and each "ff" pair becomes 0xFF. The same id is filled
  // again, so the environment must replace the values already in it.
  setenv("ORVEL_UPDATE_KEY", std::string(128, 'f').c_str(), 1);
  fill_update_site_and_key(&id);
  EXPECT_EQ(id.site, "https://127.0.0.1:4443");
  EXPECT_EQ(id.manifest_key[0], 0xFF);
  // The environment is shared by the whole process, so leaving these set would redirect later
  // tests.
  unsetenv("ORVEL_UPDATE_SITE");
  unsetenv("ORVEL_UPDATE_KEY");
}

TEST(Crypto, Base64) {
  std::string out;
  EXPECT_TRUE(platform::base64_decode("aGVsbG8=", &out));
  EXPECT_EQ(out, "hello");
  EXPECT_TRUE(platform::base64_decode("aGVs\r\nbG8h", &out));
  EXPECT_EQ(out, "hello!");
  // The rejected texts are an empty one, two whose length is not a multiple of four, one with
  // padding in the middle and one with a character outside the alphabet. Line breaks, as shown
  // above, are skipped.
  for (const char* bad : {"", "a", "aGVsbG8", "aG=sbG8=", "aGVs*G8="}) EXPECT_FALSE(platform::base64_decode(bad, &out)) << bad;
}

}  // namespace
