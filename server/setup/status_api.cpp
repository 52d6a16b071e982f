// Status API of the setup page.
#include "server/setup/status_api.h"

#include <cstdio>

#include "server/content/server_gena.h"
#include "server/library/folder_tag_writing.h"
#include "server/library/readers.h"
#include "server/setup/setup_common.h"

namespace {

// Six decimals whatever the value: 1.5 becomes "1.500000". snprintf bounds the text to the buffer,
// terminator included.
std::string fixed6(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%f", value);
  return buffer;
}

}  // namespace

std::string server_status_json() {
  // Taken once, so the library members below describe one moment; the subscriber count and the
  // tagging results are read separately and can be slightly newer.
  const library::LibraryStatus s = library::library_status();
  auto count = [](uint64_t n) { return std::to_string(n); };
  // The first member has no comma and each later one brings its own in front, so a new member goes
  // after this line with a leading comma.
  std::string out = "{\"instance\":" + quoted_json(setup_instance_id());
  out += ",\"scanning\":" + std::string(json_bool(s.scanning));
  out += ",\"full\":" + std::string(json_bool(s.full));
  out += ",\"scanSec\":" + fixed6(s.scanSec);
  out += ",\"lastScanFull\":" + std::string(json_bool(s.lastScanFull));
  out += ",\"filesSeen\":" + count(s.filesSeen);
  out += ",\"tracks\":" + count(s.tracks);
  out += ",\"folders\":" + count(s.folders);
  out += ",\"albums\":" + count(s.albums);
  out += ",\"artists\":" + count(s.artists);
  out += ",\"tagged\":" + count(s.tagged);
  out += ",\"embeddedArt\":" + count(s.embeddedArt);
  out += ",\"lastScanRead\":" + count(s.lastScanRead);
  out += ",\"fromCache\":" + std::string(json_bool(s.fromCache));
  out += ",\"lastScan\":" + quoted_json(s.lastScan);
  out += ",\"lastScanSec\":" + fixed6(s.lastScanSec);
  out += ",\"updateId\":" + count(s.updateId);
  out += ",\"subscribers\":" + count(subscriber_count());
  out += ",\"problems\":" + json_string_array(s.problems);
  // Inserted without quoting because it is already JSON; quoted_json would turn it into a string.
  out += ",\"tagResults\":" + library::folder_tagging_status_json();
  return out + "}";
}

void server_serve_status(httplib::Response& response) {
  // Without this header a browser would keep the reply from a page of another origin.
  response.set_header("Access-Control-Allow-Origin", "*");
  reply_json(response, server_status_json(), 200);
}
