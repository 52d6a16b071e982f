// What the whole-renderer tests share: AVTransport actions posted over HTTP as a control
// point posts them, the DIDL-Lite of a track, bounded waits on a log file, and the real
// Halvex started in the test's folder on a capturing virtual DAC.
#pragma once

#include <cstdint>
#include <string>

#include "engine/tests/playback_support.h"
#include "platform/process.h"

namespace soap {

inline constexpr uint64_t kBoundMs = 60000;  // a bound against hangs, not a timing expectation

std::string soap_body(const std::string& action, const std::string& args);
// Posts one AVTransport action to the renderer on port; the response body ("" when the
// request failed). status, when given, receives the HTTP status (0 when it failed).
std::string avtransport(int port, const std::string& action, const std::string& args = "",
                        int* status = nullptr);
std::string didl_for(const std::string& url, const std::string& title, const std::string& mime = "audio/wav");
// The text of <name> in a SOAP answer; "?" when it has none.
std::string soap_value(const std::string& body, const std::string& name);
bool wait_for_text(const std::string& path, const std::string& text);

// A program of the suite, ended on Ctrl+C by the test or killed when an assertion ends it.
struct Program {
  platform::Process process;
  Program() = default;
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program();
};

// Halvex with the folder as ProgramData, its HTTP server on port (events on port + 1),
// playing to the folder's virtual DAC (playback::write_dac) with the engine tests' ini
// (small buffers). started() is false when it did not come up.
class Renderer {
 public:
  Renderer(const playback::DataDir& dir, int port, const playback::DacSpec& dac = {},
           const std::string& dac_ini_extra = "");
  bool started() const { return started_; }
  std::string action(const std::string& name, const std::string& args = "", int* status = nullptr) {
    return avtransport(port_, name, args, status);
  }
  void set_uri(const std::string& url, const std::string& mime);
  void set_next(const std::string& url, const std::string& mime);
  void play() { action("Play", "<Speed>1</Speed>"); }
  std::string state() { return soap_value(action("GetTransportInfo"), "CurrentTransportState"); }
  std::string status() { return soap_value(action("GetTransportInfo"), "CurrentTransportStatus"); }
  // Polls GetTransportInfo (bounded) until state and status are these.
  bool wait_for(const std::string& state, const std::string& status = "OK");
  std::string log() const;
  // Ctrl+C, and the exit code 0.
  void quit();

 private:
  const playback::DataDir& dir_;
  int port_;
  Program program_;
  bool started_ = false;
};

}  // namespace soap
