// The hand-over to the updater program with a fake updater that records how it was
// started, against a loopback HTTPS site; the refusal of a process that is not the
// service account's; the renderer's named events.
#include "update/handover.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/http_test_server.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/named_event.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/tests/test_support.h"
#include "update/state_files.h"
#include "update/transfer.h"

namespace {

// Runs start_update with a real child process and a loopback HTTPS server, then checks the files
// left behind and what the updater was given. The fixture turns the product to a temporary folder
// through environment variables, serves a 5000-byte installer and fills a manifest that matches
// it; the tests vary these. The fake updater records its arguments, folder and environment in
// record.txt, which record_lines and with_prefix read back. The child runs detached, so that file
// is how a test learns of the start.
const std::string kFakeUpdater = std::string(ORVEL_BINARY_DIR) + "/update/fake_updater";
// A program of its own, so that the account test can run the hand-over without root while the test
// process keeps it.
const std::string kStartOnce = std::string(ORVEL_BINARY_DIR) + "/update/start_update_once";

std::string sha_hex(const std::string& data) {
  platform::Sha256Digest d;
  platform::sha256(data, &d);
  return hex_lower(d.data(), d.size());
}

// Waits for the fake updater's record; its lines.
std::vector<std::string> record_lines(const std::string& path, uint32_t ms = 10000) {
  // The updater is not waited for, so its record is polled for. After the timeout the lines are
  // empty and the caller's comparison fails instead of hanging.
  const uint64_t end = platform::monotonic_ms() + ms;
  while (!platform::path_exists(path) && platform::monotonic_ms() < end) platform::sleep_ms(10);
  std::vector<std::string> lines;
  const std::string text = platform::read_file(path).value_or("");
  for (size_t at = 0; at < text.size();) {
    const size_t nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

// Cuts the prefix off and keeps the order, on which the argument check depends: "arg --size" gives
// "--size".
std::vector<std::string> with_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& l : lines)
    if (l.starts_with(prefix)) out.push_back(l.substr(prefix.size()));
  return out;
}

// Members are built in the order of their declaration: dir_ and pki_ come first because the others
// take paths and certificates from them. server_ comes after installer_, chunk_ and pause_ms_, so
// it is destroyed before the data its route reads.
class Handover : public ::testing::Test {
 protected:
  Handover()
      : pki_(testhttp::make_test_pki({"localhost"}, {"127.0.0.1"})),
        ca_(testhttp::write_temp_file("handover-ca.pem", pki_.ca_cert)),
        trust_("ORVEL_EXTRA_CA_FILE", ca_),
        data_("ProgramData", dir_.str("data")),
        locks_("ORVEL_LOCK_DIR", dir_.str("locks")),
        record_("ORVEL_FAKE_UPDATER_RECORD", dir_.file("record.txt")),
        server_(&pki_) {
    platform::create_folders(dir_.str("data"));
    installer_ = std::string(5000, 'I');
    // The route reads the members at each request, so a test can change chunk_ or pause_ms_ after
    // the server has started.
    server_.route("/setup.exe", [this](const testhttp::Request&) {
      testhttp::Reply r;
      r.body = installer_;
      r.headers.push_back({"Content-Length", std::to_string(installer_.size())});
      r.chunk = chunk_;
      r.pause_ms = pause_ms_;
      return r;
    });
    id_.product = "renderer";
    id_.updater_path = kFakeUpdater;
    // The manifest is filled by hand and not parsed, so valid has to be set here.
    manifest_.valid = true;
    manifest_.suite = "2026.11";
    manifest_.date = "2026-11-26";
    // Digest and size come from the served body itself, so the download check holds unless a test
    // changes one of them.
    manifest_.installer = {"2026.11", server_.base_url() + "/setup.exe", sha_hex(installer_), installer_.size()};
  }
  std::string updates() const { return dir_.str("data") + "/Orvel Audio/Updates"; }
  testsupport::TempDir dir_;
  testhttp::TestPki pki_;
  std::string ca_;
  testsupport::EnvScope trust_, data_, locks_, record_;
  std::string installer_;
  size_t chunk_ = 0;
  uint32_t pause_ms_ = 0;
  testhttp::HttpTestServer server_;
  UpdateClientIdentity id_;
  UpdateManifest manifest_;
};

TEST_F(Handover, TheUpdaterCopyStartsDetachedWithTheExactArguments) {
  std::string error;
  ASSERT_TRUE(start_update(id_, manifest_, &error)) << error;
  const std::vector<std::string> lines = record_lines(dir_.file("record.txt"));
  const std::string run = updates() + "/run";
  // The first recorded argument is the program path, which shows that the copy in run was started
  // and not the installed updater. There are no --prev arguments because the manifest's previous
  // entry is empty.
  const std::vector<std::string> expected = {run + "/fennick", "--installer", updates() + "/setup-2026.11.exe",
                                             "--sha256", sha_hex(installer_), "--size", "5000", "--suite", "2026.11"};
  EXPECT_EQ(with_prefix(lines, "arg "), expected);
  EXPECT_EQ(with_prefix(lines, "cwd "), std::vector<std::string>{run});
  const std::vector<std::string> env = with_prefix(lines, "env ");
  // The updater needs the same ProgramData to arrive at the same folders as the product.
  EXPECT_NE(std::find(env.begin(), env.end(), "ProgramData=" + dir_.str("data")), env.end());

  EXPECT_EQ(platform::read_file(updates() + "/setup-2026.11.exe").value_or(""), installer_);
  for (const std::string& folder : {updates(), run}) {
    // Both start at 1 so that an owner that was never filled in cannot pass for root, which is 0.
    uint32_t uid = 1, gid = 1;
    ASSERT_TRUE(platform::file_owner(folder, &uid, &gid));
    EXPECT_EQ(uid, 0u) << folder;
    EXPECT_EQ(gid, 0u) << folder;
    EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all) << folder;
  }
  const UpdatingMarker marker = read_updating_marker();
  EXPECT_TRUE(marker.present);
  EXPECT_EQ(marker.suite, "2026.11");
  EXPECT_EQ(marker.by, "renderer");

  // A folder that others could enter is closed again by the next hand-over.
  ASSERT_TRUE(platform::set_file_mode(updates(), 0777));
  // Without this, record_lines would find the first start's record at once and prove nothing about
  // the second.
  platform::delete_file(dir_.file("record.txt"));
  ASSERT_TRUE(start_update(id_, manifest_, &error)) << error;
  EXPECT_EQ(std::filesystem::status(updates()).permissions(), std::filesystem::perms::owner_all);
  EXPECT_FALSE(record_lines(dir_.file("record.txt")).empty());
}

TEST_F(Handover, ArgumentsTable) {
  const std::string sha(64, 'a');
  struct Case {
    const char* name;
    UpdateEntry previous;
    std::vector<std::string> tail;  // after --suite 2026.12
  };
  // The previous release is passed whole or not at all: each case after the first spoils a single
  // field, and all eight arguments must go.
  const Case cases[] = {
      {"usable previous", {"2026.11", "https://site/p.exe", sha, 77},
       {"--prev-url", "https://site/p.exe", "--prev-sha256", sha, "--prev-size", "77", "--prev-suite", "2026.11"}},
      {"sha256 of 63 characters", {"2026.11", "https://site/p.exe", sha.substr(1), 77}, {}},
      {"no url", {"2026.11", "", sha, 77}, {}},
      {"size 0", {"2026.11", "https://site/p.exe", sha, 0}, {}},
      {"suite with a blank", {"2026 11", "https://site/p.exe", sha, 77}, {}},
  };
  UpdateManifest m;
  m.suite = "2026.12";
  // The entry names no suite, so --suite has to fall back to the manifest's 2026.12.
  m.installer = {"", "https://site/i.exe", sha, 4096000};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m.previous = c.previous;
    std::vector<std::string> expected = {"--installer", "/u/setup.exe", "--sha256", sha, "--size", "4096000",
                                         "--suite", "2026.12"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(updater_arguments(m, "/u/setup.exe"), expected);
  }
  EXPECT_EQ(installer_suite(m), "2026.12");  // the entry names none: the manifest's
  m.installer.suite = "2026.12b";
  EXPECT_EQ(installer_suite(m), "2026.12b");
  EXPECT_EQ(parent_folder("/a/b/Updates"), "/a/b");
  EXPECT_EQ(parent_folder("Updates"), "");
}

TEST_F(Handover, RefusalsLeaveNeitherInstallerNorMarker) {
  // A plain text file can be copied but not executed, so this case gets past the download and the
  // copy and fails at the start, when there is already something to clean up.
  const std::string not_runnable = dir_.put("fennick-text", "not a program");
  struct Case {
    const char* name;
    std::string updater;
    std::function<void(UpdateManifest&)> change;
    std::string error;
  };
  // The first three cases are refused for the manifest itself. The digest with blanks is 60 + 4 =
  // 64 characters long, so a check of the length alone would let it through.
  const Case cases[] = {
      {"invalid manifest", kFakeUpdater, [](UpdateManifest& m) { m.valid = false; }, "no valid update manifest"},
      {"suite naming a folder", kFakeUpdater, [](UpdateManifest& m) { m.installer.suite = "../../x"; },
       "no valid update manifest"},
      {"digest with blanks", kFakeUpdater,
       [](UpdateManifest& m) { m.installer.sha256 = std::string(60, 'a') + " --x"; }, "no valid update manifest"},
      {"wrong digest", kFakeUpdater, [](UpdateManifest& m) { m.installer.sha256 = std::string(64, '0'); },
       "download SHA-256 does not match the manifest"},
      {"no updater to copy", dir_.file("missing"), [](UpdateManifest&) {}, "cannot copy fennick.exe (error 2)"},
      {"updater that cannot start", not_runnable, [](UpdateManifest&) {}, "cannot start fennick.exe (error 5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy for each case, so that one change does not carry over into the next.
    UpdateManifest m = manifest_;
    c.change(m);
    id_.updater_path = c.updater;
    std::string error;
    EXPECT_FALSE(start_update(id_, m, &error));
    EXPECT_EQ(error, c.error);
    EXPECT_FALSE(platform::path_exists(updates() + "/setup-2026.11.exe"));
    EXPECT_FALSE(platform::path_exists(updating_marker_path()));
  }
  // Looked at once after all cases: none of the refusals may have started the fake updater.
  EXPECT_FALSE(platform::path_exists(dir_.file("record.txt")));
}

// In a service run the updater is started through systemd-run, outside the service: the
// hand-over counts only when systemd-run reports the start.
TEST_F(Handover, InAServiceRunSystemdRunsWordDecides) {
  // systemd sets these two variables for its services; with them the test process looks like a
  // service run.
  testsupport::EnvScope sock("NOTIFY_SOCKET", dir_.file("notify"));
  testsupport::EnvScope invocation("INVOCATION_ID", "0123456789abcdef");
  // Both scripts first save their arguments beside the tool. The second then does systemd-run's
  // part: it applies the folder and variables from the options, drops the options and starts the
  // rest in the background, so the tool reports success while the updater runs.
  const struct {
    const char* name;
    std::string script;
    bool started;
    std::string error;
  } cases[] = {
      {"systemd-run fails", "echo \"$*\" > \"$0.args\"; exit 1", false, "cannot start fennick.exe (error 1067)"},
      {"systemd-run starts the updater",
       "echo \"$*\" > \"$0.args\"\n"
       "while [[ $1 == --* ]]; do case $1 in --working-directory=*) cd \"${1#*=}\";; "
       "--setenv=*) export \"${1#--setenv=}\";; esac; shift; done\n\"$@\" &",
       true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tool = dir_.put("bin/systemd-run", "#!/bin/bash\n" + c.script + "\n");
    // The file was written as plain text and needs the execute right before it can be run.
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    testsupport::EnvScope run("ORVEL_SYSTEMD_RUN", tool);
    platform::delete_file(dir_.file("record.txt"));
    std::string error;
    EXPECT_EQ(start_update(id_, manifest_, &error), c.started);
    EXPECT_EQ(error, c.error);
    const std::string args = platform::read_file(tool + ".args").value_or("");
    // rfind with position 0 matches only at the start, so this fixes the order of the leading
    // options and leaves the rest open.
    EXPECT_EQ(args.rfind("--collect --quiet --working-directory=" + updates() + "/run --setenv=", 0), 0u) << args;
    // The installer and the marker must share the fate of the start: both kept when it worked,
    // both gone when it failed.
    EXPECT_EQ(platform::path_exists(updates() + "/setup-2026.11.exe"), c.started);
    EXPECT_EQ(platform::path_exists(updating_marker_path()), c.started);
    if (c.started) {
      EXPECT_EQ(with_prefix(record_lines(dir_.file("record.txt")), "cwd "), std::vector<std::string>{updates() + "/run"});
    }
  }
}

TEST_F(Handover, ASecondPreparationIsRefusedWhileTheFirstDownloads) {
  // 5000 bytes in pieces of 500 make 10 pieces, each with a pause of 60 ms.
  chunk_ = 500;
  pause_ms_ = 60;  // about 600 ms of download
  std::string first_error;
  // Atomic because it is read while the thread still runs; first and first_error are plain and are
  // read only after the join.
  std::atomic<bool> first_done{false};
  bool first = false;
  std::thread t([&] {
    first = start_update(id_, manifest_, &first_error);
    first_done = true;
  });
  while (server_.requests().empty()) platform::sleep_ms(5);
  // Twice on purpose: if a refused call cleared the first call's flag, the second round would get
  // through.
  for (int i = 0; i < 2; ++i) {
    std::string error;
    EXPECT_FALSE(start_update(id_, manifest_, &error));
    EXPECT_EQ(error, "an update is already being prepared");
  }
  // Shows that both refusals fell within the first preparation; had it ended already, they would
  // say nothing about overlap.
  EXPECT_FALSE(first_done.load());
  t.join();
  EXPECT_TRUE(first) << first_error;
  // The flag went with the first call: the next preparation runs.
  chunk_ = 0;
  std::string error;
  EXPECT_TRUE(start_update(id_, manifest_, &error)) << error;
}

TEST_F(Handover, AProcessThatIsNotTheServiceAccountIsRefusedBeforeAnyDownload) {
  if (!platform::path_exists("/usr/bin/setpriv")) GTEST_SKIP() << "no setpriv";
  uint32_t uid = 1, gid = 1;
  ASSERT_TRUE(platform::file_owner(dir_.str(), &uid, &gid));
  // Only root can switch to another account, so the test is skipped for other users.
  if (uid != 0) GTEST_SKIP() << "needs root to drop to nobody";
  // Once without the Orvel Audio folder, once with the protected folder made by the service.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    if (round == 1) {
      std::string error;
      ASSERT_TRUE(start_update(id_, manifest_, &error)) << error;
      platform::delete_file(updates() + "/setup-2026.11.exe");
      platform::delete_file(updating_marker_path());
    }
    // Counted after the set-up, because round 1 makes a download of its own. An unchanged count
    // afterwards means the refusal came before any request.
    const size_t before = server_.requests().size();
    const std::string out = dir_.file("out.txt");
    platform::SpawnOptions o;
    o.program = "/bin/bash";
    // bash takes the argument after the script as $0, here the helper's path. bash opens the
    // output file while still root, so the helper needs no right to create it, and exec keeps the
    // process that is waited for below.
    o.args = {"-c", "exec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups \"$0\" > '" + out + "'",
              kStartOnce};
    // The helper is a separate program and cannot see the fixture, so the manifest's values travel
    // as variables.
    o.env = {"ORVEL_TEST_UPDATER=" + kFakeUpdater, "ORVEL_TEST_INSTALLER_URL=" + manifest_.installer.url,
             "ORVEL_TEST_INSTALLER_SHA256=" + manifest_.installer.sha256, "ORVEL_TEST_INSTALLER_SIZE=5000"};
    platform::Process p;
    ASSERT_EQ(platform::process_spawn(o, &p), platform::kProcessOk);
    ASSERT_EQ(platform::process_wait(p, 30000), platform::kProcessOk);
    platform::process_close(p);
    EXPECT_EQ(platform::read_file(out).value_or(""),
              "error cannot create the updates folder (the product must run as the Windows service)\n");
    EXPECT_EQ(server_.requests().size(), before);
  }
}

TEST(RendererEvents, ExactlyOneEventIsSetAfterEverySwitch) {
  testsupport::TempDir dir;
  testsupport::EnvScope locks("ORVEL_LOCK_DIR", dir.str());
  set_renderer_playing(true);
  // The repeat checks that switching to the current state changes nothing.
  set_renderer_playing(true);
  // Opened only after the first switch, because that is what creates the events.
  platform::NamedEvent* playing = platform::named_event_open(kRendererPlayingEvent);
  platform::NamedEvent* stopped = platform::named_event_open(kRendererStoppedEvent);
  ASSERT_NE(playing, nullptr);
  ASSERT_NE(stopped, nullptr);
  EXPECT_TRUE(platform::named_event_is_set(playing));
  EXPECT_FALSE(platform::named_event_is_set(stopped));
  // The handles stay open across the switch, so the checks below show that the same two events
  // change and are not replaced by new ones.
  set_renderer_playing(false);
  EXPECT_FALSE(platform::named_event_is_set(playing));
  EXPECT_TRUE(platform::named_event_is_set(stopped));
  platform::named_event_close(playing);
  platform::named_event_close(stopped);
}

}  // namespace
