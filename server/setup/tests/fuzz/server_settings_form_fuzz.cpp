// The media server's settings form from any bytes, posted as the setup page posts it:
// applying it never fails, and a form without errors leaves values inside their ranges
// that Biblorn.ini can hold (no line breaks) and that read back as the same settings.
#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/testing/fuzz_seeds.h"
#include "server/host/server_config.h"
#include "server/setup/settings_api.h"

namespace {

bool one_line(const std::string& text) { return text.find_first_of("\r\n") == std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The data folder (the default log file lies there) below the run's temporary folder.
  const char* tmp = std::getenv("TMPDIR");
  setenv("ProgramData", tmp && *tmp ? tmp : "/tmp", 1);
  use_server_program_names();
  fixtures::write_fuzz_seeds({
      "friendlyName=Den&httpPort=9410&eventPort=9411&bindIp=10.0.0.2",
      "folders=%2Ftmp%0A%2Fusr&tagFolders=artist-album%7Cwrite%7C%2Ftmp%0Afile-name%7Cserver%7C%2Fusr%2Flib",
      "tagsOn=composer%2C+conductor%2C%2Cgenre&tagViews=0&localFiles=1&logToFile=1&logLevel=2",
      "pinCores=1&logLevel=7&httpPort=80&eventPort=80&friendlyName=%01",
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  httplib::Request request;
  request.body.assign(reinterpret_cast<const char*>(data), size);
  ServerConfig c;
  SettingsErrors errors;
  server_apply_settings_form(request, c, errors);
  if (!errors.empty()) return 0;
  if (c.httpPort < 1024 || c.httpPort > 65535 || c.eventPort < 1024 || c.eventPort > 65535 ||
      c.httpPort == c.eventPort || c.logLevel < 0 || c.logLevel > 2)
    __builtin_trap();
  bool clean = one_line(c.friendlyName) && one_line(c.bindIp) && one_line(c.logFile);
  for (const std::string& f : c.folders) clean = clean && one_line(f);
  for (const std::string& t : c.tagsOn) clean = clean && one_line(t) && t.find(',') == std::string::npos;
  for (const TagFolderRule& r : c.tagFolders) clean = clean && one_line(r.folder) && one_line(r.layout);
  if (!clean) __builtin_trap();
  const std::string text = format_server_ini(c);
  ServerConfig back;
  read_server_ini_text(back, text);
  if (format_server_ini(back) != text) __builtin_trap();
  return 0;
}
