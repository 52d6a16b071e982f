// The folder picker's API: the drive list from a mount table, the listing rules (hidden
// entries, links to folders, files, natural order), the paths and parents, the refusals.
#include "server/setup/folder_api.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "server/setup/tests/setup_test_support.h"

namespace {

using setuptest::kSetup;
using setuptest::SetupApi;

// Each test gets a fresh folder tree with a server running over it, and asks through browse() as
// the page would.
class FolderApi : public SetupApi {
 protected:
  void SetUp() override {
    SetupApi::SetUp();
    root_ = folder_ + "/Music";
    // The names are picked for the ordering and hiding rules: two differ in number length, one
    // starts in lower case, one starts with a dot. "Disc 1/Inner" comes after its parent and
    // serves as the folder without subfolders.
    for (const char* sub : {"Disc 10", "disc 2", "Disc 1", ".hidden", "Disc 1/Inner"}) {
      ASSERT_TRUE(platform::create_folders(root_ + "/" + sub));
    }
    ASSERT_TRUE(platform::write_file_replace(root_ + "/track.flac", "x", platform::ReplaceMode::kReplaceOnly));
    // A link to a real folder, which the listing is expected to leave out.
    std::filesystem::create_directory_symlink(root_ + "/Disc 1", root_ + "/Linked");
    start();
  }
  void TearDown() override {
    // The environment belongs to the process and outlives the fixture, so the mount table of the
    // drives test must not reach the next test.
    platform::set_env("ORVEL_MOUNTS_FILE", "");
    SetupApi::TearDown();
  }
  httplib::Result browse(const std::string& path) {
    httplib::Client c = client();
    // Encoding keeps spaces, backslashes and slashes intact in the query; kSetup carries the
    // header that this guarded route demands.
    return c.Get("/api/folders?path=" + httplib::detail::encode_query_param(path), kSetup);
  }
  std::string root_;
};

TEST_F(FolderApi, ListingShowsVisibleFoldersInNaturalOrder) {
  const auto res = browse(root_);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
  // Plain byte order would give "Disc 1", "Disc 10", "disc 2". The expected order compares 2 with
  // 10 as numbers and ignores case. The dotted folder, the link and the file are absent.
  EXPECT_EQ(res->body, "{\"path\":\"" + root_ + "\",\"parent\":\"" + folder_ +
                           "\",\"dirs\":[\"Disc 1\",\"disc 2\",\"Disc 10\"]}");
  const auto leaf = browse(root_ + "/Disc 1/Inner");
  ASSERT_TRUE(leaf);
  EXPECT_EQ(leaf->body, "{\"path\":\"" + root_ + "/Disc 1/Inner\",\"parent\":\"" + root_ +
                            "/Disc 1\",\"dirs\":[]}");
}

TEST_F(FolderApi, PathsAreNormalisedAndTheTopLeadsBackToTheDrives) {
  struct Case {
    std::string path, normalised, parent;
  };
  // Any number of trailing slashes is dropped, and the root's parent is the empty path, which
  // browse("") shows to be the drive list.
  const Case cases[] = {
      {root_ + "/", root_, folder_},
      {root_ + "///", root_, folder_},
      {"/", "/", ""},
      {"//", "/", ""},
      {"/tmp", "/tmp", "/"},
  };
  for (const Case& c : cases) {
    const auto res = browse(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, 200) << c.path;
    // rfind with position 0 is a prefix test; the folders inside "/" and "/tmp" depend on the
    // machine, so the list itself is not compared.
    EXPECT_EQ(res->body.rfind("{\"path\":\"" + c.normalised + "\",\"parent\":\"" + c.parent + "\",\"dirs\":[", 0), 0u)
        << c.path << " " << res->body.substr(0, 200);
  }
}

TEST_F(FolderApi, RelativeDottedMissingAndFilePathsCannotBeOpened) {
  // The path with ".." would lead back to an existing folder and is still refused, as is a double
  // slash in the middle, though trailing ones are accepted above. The error repeats the path as
  // sent, with its backslashes escaped for JSON.
  for (const std::string& path : std::vector<std::string>{std::string("Music"), root_ + "/../Music", root_ + "/./Disc 1", root_ + "//Disc 1", root_ + "/none",
        root_ + "/track.flac", std::string("\\\\server\\share"), std::string("D:/Music")}) {
    const auto res = browse(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_EQ(res->body, "{\"ok\":false,\"error\":" + quoted_json("can't open " + path) + "}") << path;
  }
}

TEST_F(FolderApi, DrivesAreTheMountPointsOfLocalVolumes) {
  for (const char* sub : {"usb stick", "cd"}) ASSERT_TRUE(platform::create_folders(folder_ + "/" + sub));
  const std::string table = folder_ + "/mounts";
  // Mount tables write a space as the octal escape \040, so this row must come back as "usb
  // stick".
  const std::string usb = folder_ + "/usb\\040stick";
  // Three mount points should survive: "/", the stick and the CD. The second "/" row checks that a
  // mount point listed twice appears once.
  ASSERT_TRUE(platform::write_file_replace(
      table,
      "proc /proc proc rw 0 0\n"
      "/dev/vda / ext4 rw 0 0\n"
      "tmpfs " + folder_ + " tmpfs rw 0 0\n"
      "server:/music " + root_ + " nfs4 rw 0 0\n"
      "/dev/sdz1 " + usb + " vfat rw 0 0\n"
      "/dev/sr9 " + folder_ + "/cd iso9660 ro 0 0\n"
      "/dev/vdb /dev/shm ext4 rw 0 0\n"
      "/dev/vdc " + root_ + "/track.flac ext4 rw 0 0\n"
      "/dev/vda / ext4 rw 0 0\n",
      platform::ReplaceMode::kReplaceOnly));
  platform::set_env("ORVEL_MOUNTS_FILE", table);
  const auto res = browse("");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  const std::string& body = res->body;
  // The drive list has a null parent because nothing lies above it, while a drive's top folder has
  // an empty string.
  EXPECT_EQ(body.rfind("{\"path\":\"\",\"parent\":null,\"drives\":[{\"path\":\"/\",\"name\":\"/\",\"label\":", 0), 0u)
      << body;
  EXPECT_NE(body.find("\"kind\":\"Local disk\",\"totalGb\":"), std::string::npos);
  EXPECT_NE(body.find("{\"path\":\"" + folder_ + "/cd\",\"name\":\"" + folder_ + "/cd\",\"label\":\"\","
                      "\"kind\":\"Optical drive\",\"totalGb\":"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("{\"path\":\"" + folder_ + "/usb stick\",\"name\":\"" + folder_ + "/usb stick\","),
            std::string::npos)
      << body;
  // Sizes with six decimals; the network, memory, pseudo and file mounts are left out.
  EXPECT_TRUE(std::regex_search(body, std::regex(R"("totalGb":[0-9]+\.[0-9]{6},"freeGb":[0-9]+\.[0-9]{6}\})")));
  // The quotes around the folder names make the search match whole paths; without them folder_
  // would be found inside the entry for its "cd" subfolder.
  for (const std::string& gone : std::vector<std::string>{"\"/proc\"", "\"" + root_ + "\"", "\"/dev/shm\"", "track.flac",
                                 "\"" + folder_ + "\""}) {
    EXPECT_EQ(body.find(gone), std::string::npos) << gone << " in " << body;
  }
  size_t count = 0;
  for (size_t at = body.find("{\"path\""); at != std::string::npos; at = body.find("{\"path\"", at + 1)) ++count;
  EXPECT_EQ(count, 4u) << body;  // the answer itself, /, the CD and the stick

  // A drive's top folder leads back to the drive list.
  const auto cd = browse(folder_ + "/cd");
  ASSERT_TRUE(cd);
  // The parent is empty and not folder_, although folder_ is the directory above, because the
  // table names "cd" as a mount point.
  EXPECT_EQ(cd->body, "{\"path\":\"" + folder_ + "/cd\",\"parent\":\"\",\"dirs\":[]}");
}

}  // namespace
