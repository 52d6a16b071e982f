// The start-up check and the verified download against a loopback HTTPS server whose
// certificate the test makes and trusts through ORVEL_EXTRA_CA_FILE.
#include "update/transfer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "common/testing/http_test_server.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/tests/test_support.h"

namespace {

// Gives the digest in lower-case hex, the form download_verified accepts; the table further down
// shows the upper-case form being refused.
std::string sha_hex(const std::string& data) {
  platform::Sha256Digest d;
  platform::sha256(data, &d);
  return hex_lower(d.data(), d.size());
}

class Transfer : public ::testing::Test {
 protected:
  // The initializers depend on the order of the members: the CA file is written from pki_, trust_
  // needs its path, and server_ is given a pointer to pki_. In reverse order the server is
  // destroyed while pki_ still exists.
  Transfer()
      : pki_(testhttp::make_test_pki({"localhost"}, {"127.0.0.1"})),
        ca_(testhttp::write_temp_file("update-ca.pem", pki_.ca_cert)),
        trust_("ORVEL_EXTRA_CA_FILE", ca_),
        server_(&pki_) {
    id_.product = "renderer";
    id_.version = "0.6.7";
    id_.site = server_.base_url();
  }
  // Sets the answer of the start-up route; a later call for the same route replaces the earlier
  // answer. The handler runs after this method has returned, so it captures status and body by
  // value.
  void reply(int status, const std::string& body) {
    server_.route("/wp-json/orvelaudio/v1/startup", [status, body](const testhttp::Request&) {
      testhttp::Reply r;
      r.status = status;
      r.body = body;
      r.headers.push_back({"Content-Length", std::to_string(body.size())});
      return r;
    });
  }
  testhttp::TestPki pki_;
  std::string ca_;
  testsupport::EnvScope trust_;
  testhttp::HttpTestServer server_;
  UpdateClientIdentity id_;
  testsupport::TempDir dir_;
};

TEST_F(Transfer, StartupRepliesTable) {
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string error;
  };
  // A reply without a manifest is still a successful check. Outside 200 the message decides: 403
  // with a text counts as an answer from the site, while 404 without one and 500 with an empty one
  // are reported by their HTTP status. A body that is not a JSON object is an error even with 200.
  const Case cases[] = {
      {200, "{\"manifest_file\":\"\"}", true, ""},
      {200, "{}", true, ""},
      {404, "{}", false, "Orvel Audio website: HTTP 404"},
      {403, "{\"message\":\"not for you\"}", true, ""},
      {500, "{\"message\":\"\"}", false, "Orvel Audio website: HTTP 500"},
      {200, "not json", false, "unexpected reply from the Orvel Audio website (HTTP 200)"},
      {200, "[1]", false, "unexpected reply from the Orvel Audio website (HTTP 200)"},
      {200, "{\"manifest_file\":\"{\\\"payload\\\":\\\"e30=\\\",\\\"sig\\\":\\\"MAA=\\\"}\"}", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    reply(c.status, c.body);
    const StartupReply r = startup_check(id_);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.error, c.error);
    // Holds for the last row too, which does carry an envelope: one that yields no valid manifest
    // leaves ok true and the error empty.
    EXPECT_FALSE(r.manifest.valid);
  }
  // The rows all send the same identity, so looking at the last request is enough. The exact body
  // text fixes the order of the fields as well.
  const testhttp::Request last = server_.requests().back();
  EXPECT_EQ(last.method, "POST");
  EXPECT_EQ(last.body, "{\"product\":\"renderer\",\"version\":\"0.6.7\"}");
  EXPECT_EQ(last.headers.at("content-type"), "application/json");
}

TEST_F(Transfer, ReplyCapIsExactlyTwoMebibytes) {
  // The two quotes and kMaxReplyBytes - 2 letters add up to exactly the cap.
  const std::string at_cap = "\"" + std::string(kMaxReplyBytes - 2, 'x') + "\"";
  // The handlers capture at_cap by reference, which works because both requests finish before this
  // test body ends.
  server_.route("/cap", [&](const testhttp::Request&) {
    testhttp::Reply r;
    r.body = at_cap;
    return r;
  });
  server_.route("/over", [&](const testhttp::Request&) {
    testhttp::Reply r;
    r.body = at_cap + " ";
    return r;
  });
  const HttpsReply ok = https_post_json(server_.base_url() + "/cap", "{}");
  EXPECT_EQ(ok.error, "");
  EXPECT_EQ(ok.body.size(), kMaxReplyBytes);
  const HttpsReply over = https_post_json(server_.base_url() + "/over", "{}");
  // One byte over the cap gives an error and not a shortened body.
  EXPECT_EQ(over.error, "reply too large");
}

TEST_F(Transfer, HttpAndUntrustedServersAreRefused) {
  // Counts the requests before the call, so that the check below can show the URL was refused
  // before it reached the server, although the port is the server's own.
  const size_t before = server_.requests().size();
  const HttpsReply plain = https_post_json("http://127.0.0.1:" + std::to_string(server_.port()) + "/x", "{}");
  EXPECT_EQ(plain.error, "invalid or non-https URL");
  EXPECT_EQ(server_.requests().size(), before);  // nothing was sent
  // Takes the test CA away for the rest of this test, covering the fixture's trust_. The server is
  // the same, so the missing trust is what makes the request fail, and status stays 0 because no
  // HTTP reply was read.
  testsupport::EnvScope no_trust("ORVEL_EXTRA_CA_FILE", std::nullopt);
  const HttpsReply untrusted = https_post_json(server_.base_url() + "/x", "{}");
  EXPECT_NE(untrusted.error, "");
  EXPECT_EQ(untrusted.status, 0);
}

TEST_F(Transfer, DownloadsAreProvenOrLeaveNoFile) {
  const std::string installer(300000, 'i');
  server_.route("/i.exe", [&](const testhttp::Request&) {
    testhttp::Reply r;
    r.body = installer;
    r.headers.push_back({"Content-Length", std::to_string(installer.size())});
    return r;
  });
  // Two redirects to the same installer that differ in the scheme of their target: the https one
  // has to be followed, the http one refused.
  server_.route("/to-http", [&](const testhttp::Request&) {
    return testhttp::redirect_reply(302, "http://127.0.0.1:" + std::to_string(server_.port()) + "/i.exe");
  });
  server_.route("/to-https", [&](const testhttp::Request&) {
    return testhttp::redirect_reply(302, server_.base_url() + "/i.exe");
  });
  const std::string target = dir_.file("Setup.exe");
  const std::string sha = sha_hex(installer);
  struct Case {
    const char* name;
    std::string path;
    uint64_t size;
    std::string sha;
    std::string error;
  };
  std::string upper = sha;
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
  // Digits stay as they are.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The server sends 300000 bytes in the rows that reach the installer. With 299999 expected the
  // download is too large, with 300001 it ends short, and each has its own error text. The wrong
  // digests come with the right size, so the size check passes and the hash decides.
  const Case cases[] = {
      {"exact", "/i.exe", installer.size(), sha, ""},
      {"one byte more than the manifest", "/i.exe", installer.size() - 1, sha, "download larger than the manifest says"},
      {"one byte less", "/i.exe", installer.size() + 1, sha, "download size does not match the manifest"},
      {"wrong digest", "/i.exe", installer.size(), std::string(64, '0'), "download SHA-256 does not match the manifest"},
      {"upper-case digest", "/i.exe", installer.size(), upper, "download SHA-256 does not match the manifest"},
      {"not found", "/missing", installer.size(), sha, "download: HTTP 404"},
      {"https redirect", "/to-https", installer.size(), sha, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts an old file in the way before each row. A success must replace its content entirely,
    // and a failure must remove it, so that a file at the target is one that passed the checks.
    dir_.put("Setup.exe", "left by an earlier attempt");
    std::string error;
    const bool ok = download_verified(server_.base_url() + c.path, target, c.size, c.sha, &error);
    EXPECT_EQ(ok, c.error.empty());
    EXPECT_EQ(error, c.error);
    if (ok) EXPECT_EQ(platform::read_file(target).value_or(""), installer);
    else EXPECT_FALSE(platform::path_exists(target));
  }
  std::string error;
  // The last row of the table succeeded, so a complete installer lies at the target when this call
  // starts. The refused redirect must remove it as well.
  EXPECT_FALSE(download_verified(server_.base_url() + "/to-http", target, installer.size(), sha, &error));
  // Searches for part of the text because the message may hold more than these words.
  EXPECT_NE(error.find("redirect refused"), std::string::npos) << error;
  EXPECT_FALSE(platform::path_exists(target));
  // The scheme of the first URL is checked too, with the same error as for a posted request.
  EXPECT_FALSE(download_verified("http://127.0.0.1/i.exe", target, installer.size(), sha, &error));
  EXPECT_EQ(error, "invalid or non-https URL");
}

}  // namespace
