// The real fennick program with fake installers (scripts that record how they were run),
// a stand-in systemctl, a loopback HTTPS site for the rollback and the driver manifest,
// and a registry store of the test's own. Waits are shortened through the test setting.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "common/testing/http_test_server.h"
#include "common/testing/update_signing.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "platform/tests/test_support.h"
#include "update/transfer.h"

namespace {

const std::string kFennick = std::string(ORVEL_BINARY_DIR) + "/updater/fennick";
const std::string kHolder = std::string(ORVEL_BINARY_DIR) + "/platform/mutex_holder";
// Both installed() and the scripts built by offer() put DisplayVersion under this key, so the
// driver mode sees either one as the installed version.
const char* kUninstallKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{5B7E2D94-C31A-4F6E-9D08-62A4F1C3B7E5}_is1";

std::string sha_hex(const std::string& data) {
  platform::Sha256Digest d;
  platform::sha256(data, &d);
  return hex_lower(d.data(), d.size());
}

// A fake installer: records its arguments and working folder, then runs body.
std::string installer_script(const std::string& record, const std::string& body) {
  // Each run appends one line with the working folder and the arguments, so a rollback adds to the
  // first installer's record instead of replacing it. The path stands in single quotes and must
  // not contain one.
  return "#!/bin/bash\necho \"$PWD $*\" >> '" + record + "'\n" + body + "\n";
}

// Fixture for the suite update. The members set up one isolated machine per test, and the helpers
// write installers, start the program and read its result.
class Fennick : public ::testing::Test {
 protected:
  void SetUp() override {
    // The updater resolves this folder before anything else is done with the installer. Without
    // it, each suite update would end with exit code 2.
    ASSERT_TRUE(platform::create_folders(updates()));
    dir_.put("bin/systemctl",
             "#!/bin/bash\nd=$(dirname \"$0\")\necho \"systemctl $*\" >> \"$d/calls.log\"\nu=${2%.service}\n"
             "case \"$1\" in start) echo active > \"$d/$u.state\";; stop) echo inactive > \"$d/$u.state\";;\n"
             "is-active) s=$(cat \"$d/$u.state\" 2>/dev/null || echo inactive); echo $s; [ $s = active ];; esac\n");
    std::filesystem::permissions(dir_.file("bin/systemctl"), std::filesystem::perms::owner_all);
  }
  std::string data() const { return dir_.str("data"); }
  std::string updates() const { return data() + "/Orvel Audio/Updates"; }
  std::string put_installer(const std::string& name, const std::string& text) {
    const std::string path = updates() + "/" + name;
    // Replaces an earlier file of that name, so a test can put a new installer in place after the
    // updater deleted the last one.
    EXPECT_TRUE(platform::write_file_replace(path, text, platform::ReplaceMode::kReplaceOnly));
    return path;
  }
  std::vector<std::string> env() const {
    // Everything that would reach the real machine is redirected here: data folder, service tool,
    // registry and update site. The extra CA file lets the program accept the test site's
    // certificate.
    return {"ProgramData=" + data(), "ORVEL_SYSTEMCTL=" + dir_.file("bin/systemctl"),
            "ORVEL_TEST_WAIT_SCALE=" + scale_, "ORVEL_EXTRA_CA_FILE=" + ca_,
            "ORVEL_REGISTRY_DIR=" + dir_.file("registry"), "ORVEL_UPDATE_KEY=" + signer_.key_hex(),
            "ORVEL_UPDATE_SITE=" + site_.base_url()};
  }
  int run(const std::vector<std::string>& args, std::string* out = nullptr) {
    platform::SpawnOptions o;
    o.program = "/bin/bash";
    // The shell takes the program's path as $0 and the test's arguments as "$@", so they need no
    // quoting of their own. With exec the shell becomes fennick, and the exit code read below is
    // fennick's. The output file is emptied by each run.
    o.args = {"-c", "exec \"$0\" \"$@\" > '" + dir_.file("stdout.txt") + "'", kFennick};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = env();
    platform::Process p;
    EXPECT_EQ(platform::process_spawn(o, &p), platform::kProcessOk);
    EXPECT_EQ(platform::process_wait(p, 120000), platform::kProcessOk);
    const int code = p.exit_code;
    platform::process_close(p);
    if (out) *out = platform::read_file(dir_.file("stdout.txt")).value_or("");
    return code;
  }
  std::vector<std::string> update_args(const std::string& installer, const std::string& text) {
    // The digest stands at index 3; the upper-case case further down changes it by that position.
    return {"--installer", installer, "--sha256", sha_hex(text), "--size", std::to_string(text.size()),
            "--suite", "2026.12"};
  }
  // A missing file reads as empty text, so comparing with "" proves that no result was written.
  std::string result() { return platform::read_file(updates() + "/update-result.json").value_or(""); }
  // The result without its time stamp, which the test cannot know.
  std::string result_without_when() {
    const std::string r = result();
    const size_t at = r.find(",\"when\":");
    // This works because "when" is the last member: the text is cut at its comma and the closing
    // brace put back.
    return at == std::string::npos ? r : r.substr(0, at) + "}";
  }

  testsupport::TempDir dir_;
  // The settle time shrinks from 5 s to about 10 ms, the installer's limit from 15 minutes to
  // about 1.8 s and a service's minute to about 120 ms. Fake installers that should succeed must
  // finish within that limit.
  std::string scale_ = "0.002";
  // Must be declared before ca_ and site_, which use it while they are constructed.
  testhttp::TestPki pki_ = testhttp::make_test_pki({"localhost"}, {"127.0.0.1"});
  std::string ca_ = testhttp::write_temp_file("fennick-ca.pem", pki_.ca_cert);
  testhttp::HttpTestServer site_{&pki_};
  // One key pair serves both sides: env() hands its key to the program and offer() signs the
  // manifest with it.
  testsign::Signer signer_;
};

TEST_F(Fennick, BadArgumentsAndABusyMutex) {
  const std::string text = "#!/bin/bash\nexit 0\n";
  const std::string inst = put_installer("setup.exe", text);
  const std::string outside = dir_.put("elsewhere/setup.exe", text);
  const std::string sha = sha_hex(text), size = std::to_string(text.size());
  // Each row breaks one rule: no arguments, a name without a value, digests of 63 and 65
  // characters, an empty path, a size of 0, and a correct installer that lies outside the Updates
  // folder.
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"--installer"},
      {"--installer", inst, "--sha256", sha.substr(1), "--size", size},
      {"--installer", inst, "--sha256", sha + "0", "--size", size},
      {"--installer", "", "--sha256", sha, "--size", size},
      {"--installer", inst, "--sha256", sha, "--size", "0"},
      {"--installer", outside, "--sha256", sha, "--size", size},
  };
  for (const auto& args : bad) EXPECT_EQ(run(args), 2) << (args.empty() ? "" : args.back());

  // Another updater holds the mutex: exit 3, nothing touched.
  platform::write_file_replace(data() + "/Orvel Audio/updating.json", "{}", platform::ReplaceMode::kReplaceOnly);
  platform::SpawnOptions o;
  o.program = kHolder;
  o.args = {"Global\\OrvelAudioUpdater", "hold", dir_.file("ready"), dir_.file("release")};
  o.env = env();
  platform::Process holder;
  ASSERT_EQ(platform::process_spawn(o, &holder), platform::kProcessOk);
  // Waits up to about 5 s for the holder to report that it has the mutex. If fennick started
  // earlier, it could take the mutex itself and install.
  for (int i = 0; i < 500 && !platform::path_exists(dir_.file("ready")); ++i) platform::sleep_ms(10);
  EXPECT_EQ(run(update_args(inst, text)), 3);
  dir_.put("release", "");
  platform::process_wait(holder, 5000);
  platform::process_close(holder);
  // Exit code 3 is returned before the installer is touched, so there is no result, and the marker
  // and installer must remain.
  EXPECT_EQ(result(), "");
  EXPECT_TRUE(platform::path_exists(data() + "/Orvel Audio/updating.json"));
  EXPECT_TRUE(platform::path_exists(inst));
}

TEST_F(Fennick, InstallsBringsTheServicesBackAndLeavesItsResult) {
  dir_.put("bin/Halvex.state", "active\n");  // the renderer ran, the media server did not
  const std::string record = dir_.file("installer.log");
  // Like a real setup program, the installer stops the running service.
  const std::string text = installer_script(record, "echo inactive > '" + dir_.file("bin/Halvex.state") + "'\nexit 0");
  const std::string inst = put_installer("setup.exe", text);
  // The marker is put there so that its removal can be seen after the run.
  platform::write_file_replace(data() + "/Orvel Audio/updating.json", "{}", platform::ReplaceMode::kReplaceOnly);
  EXPECT_EQ(run(update_args(inst, text)), 0);
  EXPECT_EQ(result_without_when(),
            "{\"ok\":true,\"rolled_back\":false,\"suite\":\"2026.12\",\"message\":\"updated\"}");
  EXPECT_NE(result().find(",\"when\":\"20"), std::string::npos);
  EXPECT_FALSE(platform::path_exists(data() + "/Orvel Audio/updating.json"));
  EXPECT_FALSE(platform::path_exists(inst));
  // The whole record is compared, so the installer must have run exactly once, in the Updates
  // folder, with these switches in this order.
  EXPECT_EQ(platform::read_file(record).value_or(""),
            updates() + " /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /SP- /LOG=" + updates() + "/install.log\n");
  const std::string calls = platform::read_file(dir_.file("bin/calls.log")).value_or("");
  EXPECT_NE(calls.find("systemctl start Halvex.service"), std::string::npos) << calls;
  // Biblorn was not running before the update, so a query of it must not be followed directly by a
  // start.
  EXPECT_EQ(calls.find("Biblorn.service\nsystemctl start"), std::string::npos) << calls;
}

TEST_F(Fennick, AFailedInstallRollsBackFromTheSite) {
  const std::string record = dir_.file("installer.log");
  const std::string previous = installer_script(record, "echo previous >> '" + record + "'\nexit 0");
  // The handler holds its own copy of the script, since the site calls it later.
  site_.route("/prev.exe", [previous](const testhttp::Request&) {
    testhttp::Reply r;
    r.body = previous;
    return r;
  });
  struct Case {
    const char* name;
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {"failing installer", "exit 3", "installer failed (exit code 3)"},
      // A hanging installer and the child it started are killed before the rollback runs.
      {"hanging installer", "sleep 600 & echo $! > '" + dir_.file("child.pid") + "'\nsleep 600",
       "installer did not finish in time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty record; otherwise the second would find the first one's
    // "previous" line.
    platform::delete_file(record);
    const std::string text = installer_script(record, c.body);
    const std::string inst = put_installer("setup.exe", text);
    std::vector<std::string> args = update_args(inst, text);
    args.insert(args.end(), {"--prev-url", site_.base_url() + "/prev.exe", "--prev-sha256", sha_hex(previous),
                             "--prev-size", std::to_string(previous.size()), "--prev-suite", "2026.11"});
    // The exit code stays 1 although the rollback succeeds, because the requested version was not
    // installed.
    EXPECT_EQ(run(args), 1);
    EXPECT_EQ(result_without_when(), "{\"ok\":false,\"rolled_back\":true,\"suite\":\"2026.12\",\"message\":\"" +
                                         c.message + "; previous version 2026.11 restored\"}");
    const std::string log = platform::read_file(record).value_or("");
    EXPECT_NE(log.find("\nprevious\n"), std::string::npos) << log;  // the rollback ran after the first
    EXPECT_FALSE(platform::path_exists(updates() + "/setup-previous.exe"));
  }
  // Only the hanging installer writes this file. A missing file reads as 0, which the next check
  // stops before it could be taken for a process id.
  const int child = std::atoi(platform::read_file(dir_.file("child.pid")).value_or("0").c_str());
  ASSERT_GT(child, 0);
  EXPECT_TRUE(platform::wait_for_process_end(child, 5000));

  // Rollback arguments without a size: no rollback is tried.
  const std::string text = installer_script(record, "exit 4");
  const std::string inst = put_installer("setup.exe", text);
  std::vector<std::string> args = update_args(inst, text);
  // URL and digest are valid here, so the size of 0 alone must prevent the rollback, and the
  // message gets no rollback part.
  args.insert(args.end(), {"--prev-url", site_.base_url() + "/prev.exe", "--prev-sha256", sha_hex(previous),
                           "--prev-size", "0"});
  EXPECT_EQ(run(args), 1);
  EXPECT_EQ(result_without_when(),
            "{\"ok\":false,\"rolled_back\":false,\"suite\":\"2026.12\",\"message\":\"installer failed (exit code 4)\"}");
}

TEST_F(Fennick, TheCheckedInstallerIsTheOneThatRuns) {
  const std::string record = dir_.file("installer.log");
  const std::string good = installer_script(record, "echo good >> '" + record + "'");
  const std::string evil = installer_script(record, "echo evil >> '" + record + "'");
  const std::string inst = put_installer("setup.exe", good);
  // Swaps the installer file as soon as the updater has taken its copy.
  platform::create_folders(updates() + "/run");
  // Shared with the swapper thread, which ends its loop once this is true.
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) {
      try {
        std::error_code ec;
        // The folder stays empty until the updater writes its copy, so an entry here is the signal
        // to swap. The updater has read the whole installer by then, and the swap must not change
        // what runs.
        for (const auto& e : std::filesystem::directory_iterator(updates() + "/run", ec)) {
          (void)e;
          platform::write_file_replace(inst, evil, platform::ReplaceMode::kReplaceOnly);
          // The swapped file is made executable, so it would leave "evil" in the record if the
          // updater ran it from the original path.
          std::filesystem::permissions(inst, std::filesystem::perms::owner_all, ec);
        }
      } catch (const std::filesystem::filesystem_error&) {
        // the copy went away while it was listed
      }
      platform::sleep_ms(1);
    }
  });
  EXPECT_EQ(run(update_args(inst, good)), 0);
  stop = true;
  // The thread must have ended before the installer is put in place again below, or it could still
  // overwrite it.
  swapper.join();
  const std::string log = platform::read_file(record).value_or("");
  EXPECT_NE(log.find("good"), std::string::npos) << log;
  EXPECT_EQ(log.find("evil"), std::string::npos) << log;

  // An upper-case digest of the right file fails the check and the installer is deleted.
  const std::string inst2 = put_installer("setup.exe", good);
  std::vector<std::string> args = update_args(inst2, good);
  // The digest keeps its 64 characters, so it passes the argument check and fails only in the
  // comparison: exit code 1 instead of 2.
  for (char& ch : args[3]) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(run(args), 1);
  EXPECT_EQ(result_without_when(),
            "{\"ok\":false,\"rolled_back\":false,\"suite\":\"2026.12\",\"message\":\"installer check failed\"}");
  EXPECT_FALSE(platform::path_exists(inst2));
}

// Adds the driver mode's surroundings: offer() decides what the site serves and what its installer
// leaves behind, and installed() sets the version found at the start.
class FennickDriver : public Fennick {
 protected:
  // The site offers version with an installer that sets the installed version to sets.
  void offer(const std::string& version, const std::string& sets, int exit_code) {
    // The script replaces the file of the 64-bit registry view with a single section. Passing a
    // value in sets that differs from version imitates an installer that ends without installing
    // what was offered.
    installer_ = "#!/bin/bash\nmkdir -p '" + dir_.file("registry") + "'\nprintf '[%s]\\nDisplayVersion=%s\\n' '" +
                 std::string(kUninstallKey) + "' '" + sets + "' > '" + dir_.file("registry/registry64.ini") +
                 "'\nexit " + std::to_string(exit_code) + "\n";
    // Digest and size are computed from the script served below, so the download matches the
    // manifest.
    const std::string manifest = "{\"suite\":\"t\",\"date\":\"2026-12-01\",\"products\":{\"tamsel\":\"" + version +
                                 "\"},\"installer\":{\"url\":\"" + site_.base_url() + "/tamsel.exe\",\"sha256\":\"" +
                                 sha_hex(installer_) + "\",\"size\":" + std::to_string(installer_.size()) + "}}";
    std::string file = testsign::envelope(manifest, signer_.sign(manifest));
    std::string escaped;
    // The signed envelope travels as a string inside the reply, so its quotes are escaped: {"a":1}
    // goes out as {\"a\":1}.
    for (char ch : file) escaped += ch == '"' ? std::string("\\\"") : std::string(1, ch);
    const std::string reply = "{\"manifest_file\":\"" + escaped + "\"}";
    site_.route("/wp-json/orvelaudio/v1/startup", [reply](const testhttp::Request&) {
      testhttp::Reply r;
      r.body = reply;
      return r;
    });
    const std::string inst = installer_;
    site_.route("/tamsel.exe", [inst](const testhttp::Request&) {
      testhttp::Reply r;
      r.body = inst;
      return r;
    });
  }
  void installed(platform::RegistryView view, const std::string& version) {
    // The registry call below runs in the test's own process, which does not get the variables
    // from env(), so the folder is set here for the length of this call.
    testsupport::EnvScope reg("ORVEL_REGISTRY_DIR", dir_.file("registry"));
    ASSERT_TRUE(platform::registry_set_string(view, kUninstallKey, "DisplayVersion", version));
  }
  std::string driver_result() {
    return platform::read_file(data() + "/Orvel Audio/OrvelTamsel Updates/update-result.json").value_or("");
  }
  std::string installer_;
};

TEST_F(FennickDriver, NotInstalledUpToDateAndUpdated) {
  std::string out;
  // Nothing has been offered or registered yet. A driver that is not installed is a normal outcome
  // with exit code 0.
  EXPECT_EQ(run({"--tamsel"}, &out), 0);
  EXPECT_EQ(out, "Orvel Tamsel update: Orvel Tamsel is not installed\n");
  EXPECT_TRUE(platform::path_exists(data() + "/Orvel Audio/OrvelTamsel Updates/run/fennick"));  // the copy

  installed(platform::RegistryView::k32, "1.0.0");  // found in the second view
  offer("1.0.0", "1.0.0", 0);
  EXPECT_EQ(run({"--tamsel"}, &out), 0);
  EXPECT_EQ(out, "Orvel Tamsel update: version 1.0.0 is up to date\n");
  // Being up to date writes no result file; only the update that follows leaves one.
  EXPECT_EQ(driver_result(), "");

  // The installer writes 1.2.0 to the 64-bit view while 1.0.0 stays in the 32-bit one. The check
  // afterwards reports 1.2.0 because the 64-bit view is read first.
  offer("1.2.0", "1.2.0", 0);
  EXPECT_EQ(run({"--tamsel"}, &out), 0);
  EXPECT_EQ(out,
            "Orvel Tamsel update: installing version 1.2.0 (was 1.0.0)\n"
            "Orvel Tamsel update: updated to 1.2.0\n");
  EXPECT_NE(driver_result().find("{\"ok\":true,\"from\":\"1.0.0\",\"to\":\"1.2.0\",\"message\":\"updated to 1.2.0\""),
            std::string::npos)
      << driver_result();
  EXPECT_FALSE(platform::path_exists(data() + "/Orvel Audio/OrvelTamsel Updates/OrvelTamsel-Setup.exe"));
}

TEST_F(FennickDriver, AnInstallerThatLeavesTheOldVersionFails) {
  installed(platform::RegistryView::k64, "1.0.0");
  // Version 1.3.0 is offered, but the installer writes 1.0.0 and exits with 0. The exit code alone
  // must not count as success.
  offer("1.3.0", "1.0.0", 0);
  std::string out;
  EXPECT_EQ(run({"--tamsel"}, &out), 1);
  EXPECT_NE(out.find("Orvel Tamsel update: installer exit code 0, installed version 1.0.0\n"), std::string::npos)
      << out;
  // A site that is not reachable: the check fails, and that is no failure of the mode.
  site_.stop();
  EXPECT_EQ(run({"--tamsel"}, &out), 0);
  // Searching backwards from position 0 tests for a prefix; the rest of the line is the connection
  // error, whose wording is left open.
  EXPECT_EQ(out.rfind("Orvel Tamsel update: version 1.0.0, could not check for updates: ", 0), 0u) << out;
}

}  // namespace
