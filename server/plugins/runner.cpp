// The plug-in runner, its token and port, and the output reader (see runner.h).
#include "server/plugins/runner.h"

#include <thread>

#include "common/log.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/thread_priority.h"
#include "server/host/server_log.h"
#include "server/plugins/plugin_log.h"

namespace plugins {

namespace {

constexpr size_t kReadPiece = 4096;
// The plug-in's nice value: below normal, as the server's threads that serve it.
constexpr int kPluginNice = 10;

uint32_t scaled(unsigned ms) { return static_cast<uint32_t>(ms * platform::test_wait_scale()); }

void plugin_output_thread(platform::PipeHandle read_end) {
  platform::set_current_thread_priority(platform::ThreadPriority::kBelowNormal);
  plugin_output_reader(read_end);
}

// Starts one run; false (state and ERROR line set) when the program could not be started.
bool start_run(Plugin& plugin, int server_port, platform::Process* process) {
  // The Plugins folder of the data folder, then the plug-in's own (one level each).
  platform::create_folder(plugin.dataFolder.substr(0, plugin.dataFolder.rfind('/')));
  platform::create_folder(plugin.dataFolder);
  plugin.port = free_loopback_port();
  const std::string token = new_plugin_token();
  set_plugin_token(plugin, token);
  platform::PipeHandle read_end = platform::kInvalidPipe, write_end = platform::kInvalidPipe;
  if (platform::pipe_create(&read_end, &write_end) != platform::kPipeOk)
    read_end = write_end = platform::kInvalidPipe;  // started without output handles

  platform::SpawnOptions o;
  o.program = plugin.exePath;
  o.args = {"--port", std::to_string(plugin.port.load()), "--server-port", std::to_string(server_port),
            "--data", plugin.dataFolder};
  // Not on the command line, which every local user can read in /proc; the environment
  // there is the plug-in's owner's (and root's) alone.
  o.env = {std::string(kPluginTokenVariable) + "=" + token};
  o.stdout_fd = write_end;
  o.stderr_fd = write_end;
  o.cwd = plugin.folder;
  o.die_with_parent = true;
  o.own_process_group = true;
  o.group_dies_with_parent = true;  // what the plug-in starts ends with it and with the server
  o.all_processors = true;  // the server's own placement is not the plug-in's
  o.nice = kPluginNice;
  uint32_t code = 0;
  const int rc = platform::process_spawn(o, process, &code);
  platform::pipe_close(write_end);
  if (rc != platform::kProcessOk) {
    platform::pipe_close(read_end);
    const std::string state =
        "failed: could not start " + plugin.exePath + " (error " + std::to_string(code) + ")";
    set_plugin_state(plugin, state);
    log_error(plugin.id + ": " + state);
    return false;
  }
  std::thread(plugin_output_thread, read_end).detach();
  log_info(plugin.id + " " + plugin.version + " started on 127.0.0.1:" + std::to_string(plugin.port.load()));
  plugin.running = true;
  set_plugin_state(plugin, "running");
  return true;
}

}  // namespace

std::string new_plugin_token() {
  unsigned char bytes[16];
  if (!platform::system_random_bytes(bytes, sizeof bytes)) {
    for (size_t i = 0; i < sizeof bytes; i += 4) {
      const uint32_t v = platform::system_random_u32();
      for (size_t k = 0; k < 4; ++k) bytes[i + k] = static_cast<unsigned char>(v >> (8 * k));
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (const unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

int free_loopback_port() {
  const platform::Socket s = platform::tcp_socket();
  if (s == platform::kInvalidSocket) return 0;
  platform::Ipv4Endpoint at{platform::kIpv4Loopback, 0};
  int port = 0;
  if (platform::socket_bind(s, at) == 0 && platform::socket_local_endpoint(s, &at) == 0) port = at.port;
  platform::socket_close(s);
  return port;
}

void PluginLineBuffer::emit(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!line.empty()) sink_(line);
}

void PluginLineBuffer::feed(std::string_view piece) {
  while (!piece.empty()) {
    const size_t lf = piece.find('\n');
    const std::string_view part = piece.substr(0, lf);
    // A line never holds more than kMaxLineBytes: a longer one is cut into lines.
    const size_t room = kMaxLineBytes - pending_.size();
    if (part.size() >= room) {
      pending_.append(part.substr(0, room));
      emit(pending_);
      pending_.clear();
      piece.remove_prefix(room);
      continue;
    }
    pending_.append(part);
    if (lf == std::string_view::npos) return;
    emit(pending_);
    pending_.clear();
    piece.remove_prefix(lf + 1);
  }
}

void PluginLineBuffer::finish() {
  emit(pending_);
  pending_.clear();
}

void plugin_output_reader(platform::PipeHandle read_end) {
  PluginLineBuffer lines([](std::string_view line) { log_plugin_line(line); });
  char piece[kReadPiece];
  size_t got = 0;
  while (platform::pipe_read_some(read_end, piece, sizeof piece, &got) == platform::kPipeOk) {
    if (logging_on()) lines.feed(std::string_view(piece, got));
  }
  if (logging_on()) lines.finish();
  platform::pipe_close(read_end);
}

void run_plugin(PluginRef plugin, int server_port) {
  platform::set_current_thread_priority(platform::ThreadPriority::kBelowNormal);
  int quick_failures = 0;
  for (;;) {
    platform::Process process;
    if (!start_run(*plugin, server_port, &process)) return;
    const uint64_t started = platform::monotonic_ms();
    while (platform::process_wait(process, 3600000) == platform::kProcessTimeout) {
    }
    const uint64_t ran = platform::monotonic_ms() - started;
    const uint32_t code = static_cast<uint32_t>(process.exit_code);
    // What the plug-in started ends with it.
    platform::process_terminate_group(process, 0);
    platform::process_close(process);
    plugin->running = false;

    const bool quick = ran < scaled(kQuickRunMs);
    quick_failures = quick ? quick_failures + 1 : 0;
    const bool again = quick_failures < kQuickFailuresToGiveUp;
    log_warn(plugin->id + " ended (exit code " + std::to_string(code) + ")" +
         (again ? " - restarting it" : " - five quick failures in a row, not restarting it"));
    if (!again) {
      set_plugin_state(*plugin, "failed: it keeps ending at start-up (see the log)");
      return;
    }
    set_plugin_state(*plugin, "starting");
    platform::sleep_ms(scaled(quick ? kPauseAfterQuickRunMs : kPauseAfterLongRunMs));
  }
}

}  // namespace plugins
