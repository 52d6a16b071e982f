// The maker's site as the update tests meet it: a loopback HTTPS server (its CA trusted
// through ORVEL_EXTRA_CA_FILE) whose start-up endpoint answers with a manifest signed by a
// key made in the test, and the installer it names. The environment entries point a
// process (this one or a program started by the test) at it.
#pragma once

#include <string>
#include <vector>

#include "common/testing/http_test_server.h"
#include "common/testing/update_signing.h"

namespace testupdate {

class UpdateSite {
 public:
  UpdateSite();
  // The installer's bytes (20000 bytes of "S" unless set); call before offer.
  void set_installer(const std::string& bytes) { installer_ = bytes; }
  // The manifest: suite 2026.11, these product versions, the installer below.
  void offer(const std::string& renderer_version, const std::string& server_version);
  // The start-up endpoint answers with this HTTP status and no manifest.
  void fail(int status);
  // ORVEL_UPDATE_SITE, ORVEL_UPDATE_KEY and ORVEL_EXTRA_CA_FILE.
  std::vector<std::string> env() const;
  // Sets env() in this process for the object's life.
  void use_here();
  std::string installer_url() const { return server_.base_url() + "/setup.exe"; }
  const std::string& installer() const { return installer_; }
  std::string installer_sha256() const;
  size_t startup_requests() const;
  ~UpdateSite();

 private:
  testhttp::TestPki pki_;
  std::string ca_;
  testsign::Signer signer_;
  std::string installer_;
  testhttp::HttpTestServer server_;
  std::vector<std::pair<std::string, std::string>> saved_;  // by use_here
  bool used_here_ = false;
};

}  // namespace testupdate

namespace testupdate {

// A program started as the service (notify socket and invocation id set, systemd-run out
// of reach) with the suite's folders below data: ProgramData, ProgramFiles with the fake
// updater as the installed updater, a lock folder; the fake updater's record file is
// data + "/record.txt".
std::vector<std::string> service_program_env(const UpdateSite& site, const std::string& data,
                                             const std::string& notify_socket);

}  // namespace testupdate
