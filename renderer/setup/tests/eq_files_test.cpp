// The EQ filter-file routes over loopback HTTP: the drive list, a test folder with hidden
// entries, links, a FIFO and files around the size limit, reading, and exports under the
// fixed names only.
#include <gtest/gtest.h>

#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/fs.h"
#include "platform/process.h"
#include "renderer/setup/eq_files.h"
#include "renderer/setup/setup_json.h"
#include "renderer/setup/tests/setup_test_support.h"

namespace {

using setuptest::SetupServer;

// Sent with the requests that should pass the guard; the same drive-list request without it is
// answered 403 "forbidden" further down.
const httplib::Headers kSetup = {{"X-Setup", "1"}};

// Each test starts from a freshly built folder, since the listing test compares the whole JSON
// text and one stray file would fail it. The entries come in pairs that differ in one property
// (size, link, letter case, leading dot), so a wrong answer points at the rule that broke.
class EqFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder's real path: the routes refuse every path that goes through a link.
    dir_ = setuptest::temp_path("eqfiles");
    std::error_code ignored;
    // The error_code overload keeps a missing folder, the usual case, from throwing.
    std::filesystem::remove_all(dir_, ignored);
    ASSERT_TRUE(platform::create_folders(dir_));
    // Resolved only once the folder exists. With a link anywhere in the temporary path, the
    // requests below would otherwise be refused.
    dir_ = platform::real_path(dir_);
    // Made in byte order, which is not the order the listing must give: "track 1", "Track 2",
    // "Track 10" needs numbers compared by value and letters without regard to case. ".hidden"
    // must not be listed.
    for (const char* folder : {"Track 10", "Track 2", "track 1", ".hidden"}) {
      ASSERT_TRUE(platform::create_folders(dir_ + "/" + folder));
    }
    put("b.TXT", "Filter 1: ON PK Fc 63 Hz Gain -5 dB Q 4\n");
    put("a 10.txt", "");
    // Byte order would put "a 10.txt" before "a 9.txt", as '1' sorts before '9'; the listing must
    // put 9 first.
    put("a 9.txt", "x");
    // One file on each side of the limit: kEqFileMaxBytes bytes are listed and read, one byte more
    // is left out of the listing and refused on reading.
    put("limit.txt", std::string(kEqFileMaxBytes, 'x'));
    put("over.txt", std::string(kEqFileMaxBytes + 1, 'x'));
    put(".txt", "x");
    put(".hidden.txt", "x");
    put("notes.md", "x");
    // One link to a good file and one to a real folder. Both targets would be acceptable by
    // themselves, so only the link can be the reason for a refusal.
    std::filesystem::create_symlink(dir_ + "/b.TXT", dir_ + "/link.txt");
    std::filesystem::create_symlink("/etc", dir_ + "/etc-link");
    // Opening a FIFO for reading normally blocks until a writer appears, and nothing writes to
    // this one. A route that opened it the plain way would hang instead of answering 404.
    platform::SpawnOptions fifo;
    fifo.program = "/usr/bin/mkfifo";
    fifo.args = {dir_ + "/fifo.txt"};
    platform::Process p;
    ASSERT_EQ(platform::process_spawn(fifo, &p), platform::kProcessOk);
    ASSERT_EQ(platform::process_wait(p, 10000), platform::kProcessOk);
    platform::process_close(p);
  }
  void TearDown() override {
    // The variable belongs to the whole process, so it would carry over into the tests that run
    // after this one.
    unsetenv("ORVEL_MOUNTS_FILE");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  void put(const std::string& name, const std::string& bytes) {
    // A failed ASSERT returns from put only; the caller goes on, with the test already marked as
    // failed.
    ASSERT_TRUE(platform::write_file_replace(dir_ + "/" + name, bytes,
                                             platform::ReplaceMode::kReplaceOnly));
  }
  static std::string query(const std::string& path) {
    // Names such as "Track 2" hold spaces, which cannot stand unencoded in a request target.
    return httplib::detail::encode_query_param(path);
  }
  std::string dir_;
};

TEST_F(EqFiles, DrivesThenATestFolderInNaturalOrder) {
  // Placed beside the test folder, not in it, so that it stays out of the folder's exact listing.
  // TearDown does not reach it there, hence the delete below.
  const std::string mounts = dir_ + "/../mounts-" + std::to_string(platform::current_process_id());
  ASSERT_TRUE(platform::write_file_replace(
      mounts,
      "proc /proc proc rw 0 0\n/dev/sda2 / ext4 rw 0 0\n/dev/sda1 " + dir_ + " ext4 rw 0 0\ntmpfs /tmp tmpfs rw 0 0\n",
      platform::ReplaceMode::kReplaceOnly));
  setenv("ORVEL_MOUNTS_FILE", mounts.c_str(), 1);
  SetupServer server;
  httplib::Client client = server.client();
  const auto drives = client.Get("/renderer/api/eq/files", kSetup);
  ASSERT_TRUE(drives);
  EXPECT_EQ(drives->status, 200);
  // rfind with position 0 is a prefix test. The text stops after the second drive's "label":
  // because that value and whatever follows depend on the machine.
  EXPECT_EQ(drives->body.rfind(R"({"path":"","parent":null,"drives":[{"path":"/","name":"/","label":"","kind":"Local disk"},{"path":)" +
                                   json_text(dir_) + ",\"name\":" + json_text(dir_) + ",\"label\":",
                               0),
            0u)
      << drives->body;
  // The proc line comes first in the mount table above, so its absence shows that it was filtered
  // out and not merely sorted later.
  EXPECT_EQ(drives->body.find("\"/proc\""), std::string::npos);
  platform::delete_file(mounts);

  // Asked for with a trailing "/", which the answer's path must no longer have.
  const auto folder = client.Get("/renderer/api/eq/files?path=" + query(dir_ + "/"), kSetup);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->status, 200);
  const std::string parent = dir_.substr(0, dir_.rfind('/'));
  EXPECT_EQ(folder->body, "{\"path\":" + json_text(dir_) + ",\"parent\":" + json_text(parent) +
                              R"(,"dirs":["track 1","Track 2","Track 10"],)"
                              R"("files":["a 9.txt","a 10.txt","b.TXT","limit.txt"]})");
  // Three levels of parent: a folder names the one above it, the root gives "", the path of the
  // drive list, and the drive list itself gives null.
  const auto root = client.Get("/renderer/api/eq/files?path=%2F", kSetup);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->body.rfind(R"({"path":"/","parent":"","dirs":[)", 0), 0u);
}

TEST_F(EqFiles, PathsThatAreNotPlainLocalFoldersAreRefused) {
  SetupServer server;
  httplib::Client client = server.client();
  // "Track 2/.." leads back to the test folder, which does exist: the parent step alone is enough
  // for a refusal. The error repeats the path as it was sent, not a resolved form.
  for (const std::string& path : {dir_ + "/Track 2/..", dir_ + "/../x", std::string("relative/x"),
                                  dir_ + "/etc-link", dir_ + "/missing"}) {
    const auto res = client.Get("/renderer/api/eq/files?path=" + query(path), kSetup);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_EQ(res->body, R"({"ok":false,"error":)" + json_text("can't open " + path) + "}");
  }
  const auto refused = client.Get("/renderer/api/eq/files");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, R"({"ok":false,"error":"forbidden"})");
}

TEST_F(EqFiles, ReadingRegularTxtFilesOnly) {
  SetupServer server;
  httplib::Client client = server.client();
  struct Case {
    std::string name;
    int status;
    std::string body;
  };
  // "b.TXT" shows that the extension is matched in any letter case, and "a 10.txt" that an empty
  // file is a success with an empty body. "fifo.txt" passes the name check and fails only at
  // opening, so its message differs from that of the folder, the link and the missing file.
  const Case cases[] = {
      {"b.TXT", 200, "Filter 1: ON PK Fc 63 Hz Gain -5 dB Q 4\n"},
      {"a 10.txt", 200, ""},
      {"limit.txt", 200, std::string(kEqFileMaxBytes, 'x')},
      {"over.txt", 404, R"({"ok":false,"error":"the file is too large for a filter file"})"},
      {"fifo.txt", 404, R"({"ok":false,"error":"can't open the file"})"},
      {"Track 2", 404, R"({"ok":false,"error":"not a .txt file on this PC"})"},
      {"link.txt", 404, R"({"ok":false,"error":"not a .txt file on this PC"})"},
      {"notes.md", 404, R"({"ok":false,"error":"not a .txt file on this PC"})"},
      {"missing.txt", 404, R"({"ok":false,"error":"not a .txt file on this PC"})"},
  };
  for (const Case& c : cases) {
    const auto res = client.Get("/renderer/api/eq/file?path=" + query(dir_ + "/" + c.name), kSetup);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    EXPECT_EQ(res->body, c.body) << c.name;
    // Checked for the file's own bytes only; the refusals are JSON.
    if (c.status == 200) {
      EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream");
      EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
    }
  }
}

TEST_F(EqFiles, ExportsTakeTheNextFreeFixedName) {
  setuptest::LogToFile log;
  SetupServer server;
  httplib::Client client = server.client();
  auto post = [&](const std::string& folder, const std::string& chan, const std::string& text) {
    httplib::Params form = {{"path", folder}, {"chan", chan}, {"text", text}};
    return client.Post("/renderer/api/eq/file", kSetup, form);
  };
  const std::string out = dir_ + "/Track 2";
  // Three equal posts: the first takes the plain name, the next two count on from (2). Reading
  // each file back also shows that CRLF is written unchanged.
  for (const char* name : {"Orvel-Dravik-EQ.txt", "Orvel-Dravik-EQ (2).txt", "Orvel-Dravik-EQ (3).txt"}) {
    const auto res = post(out, "", "Filter Settings file\r\n");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "{\"ok\":true,\"name\":\"" + std::string(name) + "\"}");
    EXPECT_EQ(platform::read_file(out + "/" + name).value_or(""), "Filter Settings file\r\n");
  }
  EXPECT_TRUE(log.contains("[INFO] [setup] EQ exported to " + out +
                           " as Orvel-Dravik-EQ (3).txt from 127.0.0.1"));
  // Three exports without a channel exist by now, yet this one gets no number: each channel's name
  // is counted by itself. The trailing "/" on the folder is accepted.
  const auto left = post(out + "/", "Left", "x");
  ASSERT_TRUE(left);
  EXPECT_EQ(left->body, R"({"ok":true,"name":"Orvel-Dravik-EQ-Left.txt"})");
  struct Refusal {
    std::string folder, chan, text, error;
  };
  // "left" fails where "Left" has just passed, so the channel is matched exactly. "b.TXT" is a
  // local path without links, so it gets past the path check and fails only when opened as a
  // folder.
  const Refusal refusals[] = {
      {out, "left", "x", "unknown channel"},
      {out, "", "", "nothing to write"},
      {"relative", "", "x", "not a folder on this PC"},
      {dir_ + "/etc-link", "", "x", "not a folder on this PC"},
      {dir_ + "/b.TXT", "", "x", "can't open the folder"},
  };
  for (const Refusal& r : refusals) {
    const auto res = post(r.folder, r.chan, r.text);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << r.error;
    EXPECT_EQ(res->body, R"({"ok":false,"error":")" + r.error + "\"}");
  }
  // A link in the way of a name is not written through: that name counts as taken.
  std::filesystem::create_symlink(dir_ + "/b.TXT", dir_ + "/Track 10/Orvel-Dravik-EQ.txt");
  const auto past = post(dir_ + "/Track 10", "", "new");
  ASSERT_TRUE(past);
  EXPECT_EQ(past->body, R"({"ok":true,"name":"Orvel-Dravik-EQ (2).txt"})");
  // An export through the link would have left "new" at the start of this file.
  EXPECT_EQ(platform::read_file(dir_ + "/b.TXT").value_or("").substr(0, 6), "Filter");
  // All 99 names taken.
  for (int n = 2; n <= 99; ++n) put("track 1/Orvel-Dravik-EQ (" + std::to_string(n) + ").txt", "x");
  // The plain name and the numbers 2 to 99 make 1 + 98 = 99, so the post below finds no free name
  // and must not go on to (100).
  put("track 1/Orvel-Dravik-EQ.txt", "x");
  const auto full = post(dir_ + "/track 1", "", "x");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->body, R"({"ok":false,"error":"too many exported files in this folder"})");
}

}  // namespace
