// Biblorn.ini from any bytes: reading never fails, the values keep to their rules (log
// level 0..2, one of the three update modes, tagFolder rules with a folder), and the file
// the writer makes from what was read reads back as the same settings.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "common/settings_file.h"
#include "common/testing/fuzz_seeds.h"
#include "server/host/server_config.h"

namespace {

// Inputs with other keys are left out: each would print its "Unknown setting" line.
bool only_known_keys(std::string_view text) {
  static const std::set<std::string> known = {
      "friendlyName", "udn",     "httpPort", "eventPort", "bindIp",   "folder",  "localFiles", "tagViews",
      "tagsFromNames", "tagFolder", "updateMode", "pinCores", "tagsOn", "logFile", "logLevel"};
  bool ok = true;
  for_each_ini_pair(text, false, [&ok](const std::string& key, const std::string&) { ok = ok && known.count(key); });
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixtures::write_fuzz_seeds({
      "\xEF\xBB\xBF[UPnP]\r\nfriendlyName = Den \r\nudn=uuid:1\r\nhttpPort=+9410x\r\n",
      "folder=/music/a\nfolder=\nfolder=/music/b\ntagFolder=artist-album|write|/music/a/Rips|x\n"
      "tagFolder=artist-album|write|\ntagFolder=file-name\n",
      "tagsOn= composer , ,conductor\nupdateMode=All\nupdateMode=fixes\nlogLevel=-3\nlogLevel=7\n",
      "# comment\n; other\nlocalFiles=yes\ntagViews=off\npinCores=1\nno equals sign\n=empty key\n",
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!only_known_keys(text)) return 0;
  ServerConfig c;
  read_server_ini_text(c, text);
  if (c.logLevel < 0 || c.logLevel > 2) __builtin_trap();
  if (c.updateMode != "ask" && c.updateMode != "fixes" && c.updateMode != "all") __builtin_trap();
  for (const TagFolderRule& r : c.tagFolders) {
    if (r.folder.empty() || r.layout.find('|') != std::string::npos) __builtin_trap();
  }
  for (const std::string& f : c.folders) {
    if (f.empty()) __builtin_trap();
  }
  for (const std::string& t : c.tagsOn) {
    if (t.empty() || t.find(',') != std::string::npos) __builtin_trap();
  }
  const std::string written = format_server_ini(c);
  ServerConfig back;
  read_server_ini_text(back, written);
  if (format_server_ini(back) != written) __builtin_trap();
  return 0;
}
