// The plug-in runner: one thread per plug-in for the life of the server. It starts the
// program with a fresh loopback port and token (the token in the environment, never on the
// command line), copies its output into the log, waits for its end and starts it again,
// giving up after five quick failures in a row. The plug-in and every process it starts,
// also in sessions of their own, die with the server however the server ends (kill -9
// included), and are ended when the plug-in ends. Every wait here is multiplied by the
// suite's test wait scale (ORVEL_TEST_WAIT_SCALE): the 30 s quick-run limit and the 3 s and
// 1 s pauses.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/pipe.h"
#include "server/plugins/plugin_record.h"

namespace plugins {

// The environment variable that hands a plug-in its token.
inline constexpr const char* kPluginTokenVariable = "ORVEL_PLUGIN_TOKEN";

inline constexpr int kQuickFailuresToGiveUp = 5;
inline constexpr unsigned kQuickRunMs = 30000;
inline constexpr unsigned kPauseAfterQuickRunMs = 3000;
inline constexpr unsigned kPauseAfterLongRunMs = 1000;

// The thread body: runs the plug-in until it is given up. server_port goes on its
// command line as --server-port.
void run_plugin(PluginRef plugin, int server_port);

// 32 lower-case hexadecimal digits: 128 bits from the system's cryptographic source.
std::string new_plugin_token();

// A free TCP port on 127.0.0.1 (bound to port 0 and read back, then closed); 0 when none.
int free_loopback_port();

// Splits a plug-in's output into lines: a line ends at a line feed (without it and one
// carriage return before it); a text that grows to kMaxLineBytes without a line feed is
// handed on as a line of its own. Empty lines are dropped.
class PluginLineBuffer {
 public:
  static constexpr size_t kMaxLineBytes = 65536;
  using Sink = std::function<void(std::string_view line)>;
  explicit PluginLineBuffer(Sink sink) : sink_(std::move(sink)) {}
  void feed(std::string_view piece);
  // The end of the output: what is pending becomes the last line.
  void finish();

 private:
  void emit(std::string_view line);
  Sink sink_;
  std::string pending_;
};

// Reads the pipe until every writer has closed it, handing the lines to log_plugin_line
// (while the log is off the output is read and dropped, so the plug-in never blocks);
// closes the handle at the end.
void plugin_output_reader(platform::PipeHandle read_end);

}  // namespace plugins
