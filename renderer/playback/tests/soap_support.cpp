// The whole-renderer tests' control point and program (see soap_support.h).
#include "renderer/playback/tests/soap_support.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include "common/xml.h"
#include "platform/fs.h"
#include "platform/signals.h"
#include "platform/system.h"

namespace soap {

// Builds AVTransport SOAP requests, posts them to a renderer on the loopback address and picks
// values out of the answers by plain text search. A Renderer writes its settings into the test's
// folder, spawns Halvex on them and counts as started once the log shows the HTTP server
// listening. Waits poll until kBoundMs is used up and then give false. A test ends a run with
// quit, which checks the exit code; the Program destructor stops a process that still runs.
std::string soap_body(const std::string& action, const std::string& args) {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
         action + " xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\"><InstanceID>0</InstanceID>" +
         args + "</u:" + action + "></s:Body></s:Envelope>";
}

std::string avtransport(int port, const std::string& action, const std::string& args, int* status) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30, 0);
  httplib::Headers headers = {
      {"SOAPACTION", "\"urn:schemas-upnp-org:service:AVTransport:1#" + action + "\""}};
  auto res = client.Post("/renderer/AVTransport", headers, soap_body(action, args),
                         "text/xml; charset=\"utf-8\"");
  // A caller that passes status judges the HTTP code itself, so the expectation of 200 below
  // applies only without it. A request without an answer gives "" and status 0.
  if (status) *status = res ? res->status : 0;
  if (!res) return "";
  if (!status) {
    EXPECT_EQ(res->status, 200) << action << ": " << res->body;
  }
  return res->body;
}

std::string didl_for(const std::string& url, const std::string& title, const std::string& mime) {
  return "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
         "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
         "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\"><item id=\"1\" parentID=\"0\" "
         "restricted=\"1\"><dc:title>" + title + "</dc:title><upnp:class>object.item.audioItem."
         "musicTrack</upnp:class><res protocolInfo=\"http-get:*:" + mime + ":*\" duration=\"0:00:01.000\">" +
         url + "</res></item></DIDL-Lite>";
}

std::string soap_value(const std::string& body, const std::string& name) {
  const size_t a = body.find("<" + name + ">");
  const size_t b = body.find("</" + name + ">");
  if (a == std::string::npos || b == std::string::npos) return "?";
  // The 2 stands for the angle brackets of the opening tag: in "<A>xy</A>" a is 0 and b is 5, so 2
  // characters are taken from offset 3. A tag with attributes is not matched and gives "?".
  return body.substr(a + name.size() + 2, b - a - name.size() - 2);
}

bool wait_for_text(const std::string& path, const std::string& text) {
  const uint64_t end = platform::monotonic_ms() + kBoundMs;
  while (platform::monotonic_ms() < end) {
    // A file that cannot be read counts as empty, so the wait may begin before the program has
    // created its log.
    if (platform::read_file(path).value_or("").find(text) != std::string::npos) return true;
    platform::sleep_ms(20);
  }
  return false;
}

Program::~Program() {
  if (platform::process_running(process)) {
    platform::process_terminate(process);
    platform::process_wait(process, 5000);
  }
  platform::process_close(process);
}

Renderer::Renderer(const playback::DataDir& dir, int port, const playback::DacSpec& dac,
                   const std::string& dac_ini_extra)
    : dir_(dir), port_(port) {
  // Each renderer takes two ports, so renderers that run side by side need port numbers at least
  // two apart.
  playback::write_ini(dir, "httpPort=" + std::to_string(port) + "\neventPort=" + std::to_string(port + 1),
                      dac_ini_extra);
  platform::SpawnOptions run;
  run.program = playback::halvex_path();
  run.env = playback::write_dac(dir, dac);
  run.env.insert(run.env.end(), {"ProgramData=" + dir.str(), "ORVEL_NO_REALTIME=1"});
  started_ = platform::process_spawn(run, &program_.process) == platform::kProcessOk &&
             wait_for_text(dir.file("Halvex/Halvex.log"), "HTTP/SOAP server listening");
}

void Renderer::set_uri(const std::string& url, const std::string& mime) {
  // The DIDL-Lite is escaped because it travels as the text of an element; unescaped, its tags
  // would become child elements of the argument.
  action("SetAVTransportURI", "<CurrentURI>" + url + "</CurrentURI><CurrentURIMetaData>" +
                                  xml_escape(didl_for(url, "A", mime)) + "</CurrentURIMetaData>");
}

void Renderer::set_next(const std::string& url, const std::string& mime) {
  action("SetNextAVTransportURI", "<NextURI>" + url + "</NextURI><NextURIMetaData>" +
                                      xml_escape(didl_for(url, "B", mime)) + "</NextURIMetaData>");
}

bool Renderer::wait_for(const std::string& state, const std::string& status) {
  const uint64_t end = platform::monotonic_ms() + kBoundMs;
  while (platform::monotonic_ms() < end) {
    const std::string body = action("GetTransportInfo");
    // Both values come from one answer and so belong together; state() and status() would each
    // send a request of their own.
    if (soap_value(body, "CurrentTransportState") == state && soap_value(body, "CurrentTransportStatus") == status)
      return true;
    platform::sleep_ms(10);
  }
  return false;
}

std::string Renderer::log() const { return platform::read_file(dir_.file("Halvex/Halvex.log")).value_or("(no log)"); }

void Renderer::quit() {
  // A failed send returns from quit at once, and ending the process is then left to the Program
  // destructor.
  ASSERT_EQ(platform::console_send(program_.process.pid, platform::kConsoleCtrlC), 0);
  EXPECT_EQ(platform::process_wait(program_.process, 15000), platform::kProcessOk);
  EXPECT_EQ(program_.process.exit_code, 0);
}

}  // namespace soap
