// A plug-in program for the plug-in host's tests. It takes the start contract's options
// (--port, --server-port, --data, and its token from ORVEL_PLUGIN_TOKEN), appends what it
// was given (and its processor count and nice value) as one line to starts.txt in its
// data folder, prints a few lines,
// and then does what line n of the file "behaviour" in its working folder (the plug-in
// folder) says for its n-th start (the last line for later starts):
//   exit <code>     ends at once with that exit code (the default when there is no file)
//   run <ms>        runs that long, then ends with 0
//   serve           serves HTTP on 127.0.0.1:<port> until it is killed:
//     /echo           the request as text: method, path, the headers it got, the body
//     /redirect?to=X  302 to X, with Cache-Control, Content-Disposition and X-Other set
//     /big?bytes=N    N bytes of "x"
//     /untyped        a body with an empty Content-Type
//     /api/folders    calls /pluginapi/folders of the server with its token: "<status> <body>"
//     /api/rescan     posts /pluginapi/rescan the same way
//   spawn           starts "sleep 1000" as a child of its own (pid in child.txt), then serves
//   spawn-exit      the same, then ends with 0
//   setsid          starts a shell in a session of its own (pid in session.txt) that starts
//                   "sleep 1000" (pid in grandchild.txt), then serves
//   setsid-exit     the same, then ends with 0 once both pids are written
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/cpu.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/thread_priority.h"

namespace {

struct Options {
  int port = 0, server_port = 0;
  std::string token, data;
};

std::string arg_after(int argc, char** argv, const std::string& name) {
  for (int i = 1; i + 1 < argc; ++i)
    if (name == argv[i]) return argv[i + 1];
  return {};
}

void serve(const Options& o) {
  httplib::Server server;
  server.Get("/echo", [&o](const httplib::Request& req, httplib::Response& res) {
    std::string text = req.method + " " + req.target + "\n";
    for (const auto& [name, value] : req.headers)
      if (name != "Host" && name != "Content-Length" && name != "Connection" && name != "User-Agent" &&
          name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" && name != "LOCAL_PORT")
        text += name + ": " + value + "\n";
    text += "token ok: " + std::string(req.get_header_value("X-Plugin-Token") == o.token ? "yes" : "no") + "\n";
    res.set_content(text, "text/plain; charset=utf-8");
  });
  server.Post("/echo", [&o](const httplib::Request& req, httplib::Response& res) {
    res.set_content("POST " + req.target + "\ntype: " + req.get_header_value("Content-Type") +
                        "\nbody: " + req.body + "\ntoken ok: " +
                        (req.get_header_value("X-Plugin-Token") == o.token ? "yes" : "no") + "\n",
                    "text/plain");
  });
  server.Get("/redirect", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", req.get_param_value("to"));
    res.set_header("Cache-Control", "no-store");
    res.set_header("Content-Disposition", "attachment; filename=\"a.txt\"");
    res.set_header("X-Other", "not passed on");
    res.set_header("Set-Cookie", "a=b");
  });
  server.Get("/big", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::string(std::stoul(req.get_param_value("bytes")), 'x'), "application/x-test");
  });
  server.Get("/untyped", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Type", "");
    res.body = "raw";
  });
  const auto call = [&o](const std::string& method, const std::string& path) {
    httplib::Client client("127.0.0.1", o.server_port);
    const httplib::Headers headers = {{"X-Plugin-Token", o.token}};
    httplib::Result r = method == "GET" ? client.Get(path.c_str(), headers)
                                        : client.Post(path.c_str(), headers, "", "text/plain");
    return r ? std::to_string(r->status) + " " + r->body : std::string("no answer");
  };
  server.Get("/api/folders", [call](const httplib::Request&, httplib::Response& res) {
    res.set_content(call("GET", "/pluginapi/folders"), "text/plain");
  });
  server.Get("/api/rescan", [call](const httplib::Request&, httplib::Response& res) {
    res.set_content(call("POST", "/pluginapi/rescan"), "text/plain");
  });
  server.listen("127.0.0.1", o.port);
}

// Line n of the behaviour file for the n-th start (the last line for later starts).
std::string behaviour_for(size_t start) {
  const std::string text = platform::read_file("behaviour").value_or("exit 0");
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t lf = text.find('\n', at);
    if (lf == std::string::npos) lf = text.size();
    if (lf > at) lines.push_back(text.substr(at, lf - at));
    at = lf + 1;
  }
  if (lines.empty()) return "exit 0";
  return lines[start - 1 < lines.size() ? start - 1 : lines.size() - 1];
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  o.port = std::atoi(arg_after(argc, argv, "--port").c_str());
  o.server_port = std::atoi(arg_after(argc, argv, "--server-port").c_str());
  o.token = platform::get_env("ORVEL_PLUGIN_TOKEN").value_or("");
  o.data = arg_after(argc, argv, "--data");
  std::string given;
  for (int i = 1; i < argc; ++i) given += std::string(i > 1 ? " " : "") + argv[i];
  std::vector<int> cpus;
  platform::cpu_thread_affinity(&cpus);
  // One line per start, appended.
  const std::string starts_path = platform::path_join(o.data, "starts.txt");
  std::string starts = platform::read_file(starts_path).value_or("");
  starts += "args=" + given + " data-exists=" + (platform::is_folder(o.data) ? "1" : "0") +
            " cpus=" + std::to_string(cpus.size()) + " nice=" + std::to_string(platform::current_thread_nice()) +
            " pid=" + std::to_string(platform::current_process_id()) + " token=" + o.token + "\n";
  platform::write_file_replace(starts_path, starts, platform::ReplaceMode::kReplaceOnly);
  size_t start = 0;
  for (const char c : starts) start += c == '\n';

  std::printf("[10:11:12.345] [INFO] [testplugin] started on port %d\n", o.port);
  std::printf("line a\r\n\r\n\nline b");
  std::fflush(stdout);
  const std::string behaviour = behaviour_for(start);
  // "line b" stays without its line end when the program ends at once.
  if (behaviour.rfind("exit", 0) == 0) return std::atoi(behaviour.c_str() + 4);
  std::printf("\n");
  std::fflush(stdout);
  if (behaviour.rfind("run", 0) == 0) {
    platform::sleep_ms(static_cast<uint32_t>(std::atoi(behaviour.c_str() + 3)));
    return 0;
  }
  if (behaviour.rfind("spawn", 0) == 0) {
    platform::SpawnOptions child;
    child.program = "/bin/sleep";
    child.args = {"1000"};
    child.die_with_parent = false;
    child.own_process_group = false;
    platform::Process p;
    platform::process_spawn(child, &p);
    platform::write_file_replace(platform::path_join(o.data, "child.txt"), std::to_string(p.pid),
                                 platform::ReplaceMode::kReplaceOnly);
    if (behaviour == "spawn-exit") return 0;
  }
  if (behaviour.rfind("setsid", 0) == 0) {
    // Not a group leader, so setsid(1) calls setsid() itself and the shell keeps its pid.
    platform::SpawnOptions child;
    child.program = "/bin/sh";
    child.args = {"-c",
                  "exec setsid sh -c 'sleep 1000 & echo $! > \"$1/grandchild.txt\"; "
                  "echo $$ > \"$1/session.txt\"; wait' inner \"$1\"",
                  "outer", o.data};
    child.die_with_parent = false;
    child.own_process_group = false;
    platform::Process p;
    platform::process_spawn(child, &p);
    for (int i = 0; i < 1000; ++i) {
      if (platform::path_exists(platform::path_join(o.data, "grandchild.txt")) &&
          platform::path_exists(platform::path_join(o.data, "session.txt")))
        break;
      platform::sleep_ms(10);
    }
    if (behaviour == "setsid-exit") return 0;
  }
  serve(o);
  return 0;
}
