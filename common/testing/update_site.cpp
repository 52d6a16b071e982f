// The test update site (see update_site.h).
#include "common/testing/update_site.h"

#include <cstdlib>

#include "platform/crypto.h"
#include "platform/fs.h"

namespace testupdate {

namespace {

std::string hex(const platform::Sha256Digest& d) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const uint8_t b : d) {
    // The high half of the byte comes first: 0xAF gives "af".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

// text as a JSON string literal (the texts here hold no control characters).
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

testhttp::Reply json_reply(int status, const std::string& body) {
  testhttp::Reply r;
  r.status = status;
  r.body = body;
  r.headers.push_back({"Content-Type", "application/json"});
  r.headers.push_back({"Content-Length", std::to_string(body.size())});
  return r;
}

}  // namespace

// The members are built in the order the class declares them, so pki_ exists before server_ takes
// its address and is destroyed after it. The installer's route reads installer_ at each request,
// through this, so the object must stay where it is.
UpdateSite::UpdateSite()
    : pki_(testhttp::make_test_pki({"localhost"}, {"127.0.0.1"})),
      ca_(testhttp::write_temp_file("update-site-ca.pem", pki_.ca_cert)),
      installer_(20000, 'S'),
      server_(&pki_) {
  server_.route("/setup.exe", [this](const testhttp::Request& request) {
    return testhttp::ranged_reply(request, installer_, "application/octet-stream");
  });
  // Until offer is called, the start-up endpoint answers 404.
  fail(404);
}

UpdateSite::~UpdateSite() {
  // The installer's handler uses this object, so the server stops before anything else is taken
  // down.
  server_.stop();
  if (used_here_) {
    for (const auto& [name, value] : saved_) {
      // The one-character mark stands for a variable that was not set before. It is removed again,
      // while one that was set to an empty text gets that back.
      if (value == "\x01") unsetenv(name.c_str());
      else setenv(name.c_str(), value.c_str(), 1);
    }
  }
}

std::string UpdateSite::installer_sha256() const {
  platform::Sha256Digest d;
  platform::sha256(installer_, &d);
  return hex(d);
}

// The hash and size are taken from the installer as it is now. Bytes set later would be served by
// /setup.exe but no longer match this manifest, so set_installer has to come first.
void UpdateSite::offer(const std::string& renderer_version, const std::string& server_version) {
  const std::string manifest =
      "{\"suite\":\"2026.11\",\"date\":\"2026-12-01\",\"notes\":\"Gapless \\\"fix\\\"\",\"notes_url\":\"\","
      "\"products\":{\"renderer\":" + quoted(renderer_version) + ",\"server\":" + quoted(server_version) +
      "},\"changed\":[\"renderer\"],\"installer\":{\"suite\":\"2026.11\",\"url\":" + quoted(installer_url()) +
      ",\"sha256\":\"" + installer_sha256() + "\",\"size\":" + std::to_string(installer_.size()) + "}}";
  // The signature is over the manifest's exact bytes, the same string that goes into the envelope.
  // The envelope is itself JSON and is then quoted as a string value, so a client unpacks the
  // reply, then the envelope, then the base64 payload.
  const std::string envelope = testsign::envelope(manifest, signer_.sign(manifest));
  const std::string body = "{\"manifest_file\":" + quoted(envelope) + "}";
  server_.route("/wp-json/orvelaudio/v1/startup",
                [body](const testhttp::Request&) { return json_reply(200, body); });
}

void UpdateSite::fail(int status) {
  server_.route("/wp-json/orvelaudio/v1/startup",
                [status](const testhttp::Request&) { return json_reply(status, "{}"); });
}

std::vector<std::string> UpdateSite::env() const {
  return {"ORVEL_UPDATE_SITE=" + server_.base_url(), "ORVEL_UPDATE_KEY=" + signer_.key_hex(),
          "ORVEL_EXTRA_CA_FILE=" + ca_};
}

void UpdateSite::use_here() {
  for (const std::string& entry : env()) {
    // The name ends at the first "=", so a value may contain more of them.
    const std::string name = entry.substr(0, entry.find('='));
    const std::optional<std::string> old = platform::get_env(name.c_str());
    // Only the first call saves the old values. A second call would otherwise save the site's own
    // entries, and the destructor would restore those.
    if (!used_here_) saved_.push_back({name, old.value_or("\x01")});
    setenv(name.c_str(), entry.substr(name.size() + 1).c_str(), 1);
  }
  // Set after the loop, so that every entry of the first call is saved.
  used_here_ = true;
}

size_t UpdateSite::startup_requests() const {
  size_t n = 0;
  // The comparison adds 1 or 0. Requests answered with a failure status count too.
  for (const testhttp::Request& r : server_.requests()) n += r.path == "/wp-json/orvelaudio/v1/startup";
  return n;
}

}  // namespace testupdate

namespace testupdate {

std::vector<std::string> service_program_env(const UpdateSite& site, const std::string& data,
                                             const std::string& notify_socket) {
  // Besides building the list, this writes below data: the folder has to exist before the fake
  // updater is copied into it under the name the program looks for.
  platform::create_folders(data + "/programs/Orvel Audio");
  platform::copy_file(std::string(ORVEL_TESTING_BINARY_DIR) + "/update/fake_updater",
                      data + "/programs/Orvel Audio/fennick");
  // The site's address, key and CA come first, so the program started with this list reaches the
  // test site rather than the real one.
  std::vector<std::string> env = site.env();
  env.insert(env.end(), {"ProgramData=" + data, "ProgramFiles=" + data + "/programs", "ORVEL_LOCK_DIR=" + data + "/locks",
                         "ORVEL_FAKE_UPDATER_RECORD=" + data + "/record.txt", "NOTIFY_SOCKET=" + notify_socket,
                         "INVOCATION_ID=0123456789abcdef", "ORVEL_SYSTEMD_RUN=" + data + "/no-systemd-run",
                         "ORVEL_NO_REALTIME=1"});
  return env;
}

}  // namespace testupdate
