// One whole program run by a test: started with its environment, its log file read back,
// and ended (Ctrl+C, then its whole group when it does not end) when the run is dropped.
#pragma once

#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/signals.h"

namespace fixtures {

class ProgramRun {
 public:
  ProgramRun() = default;
  ~ProgramRun() { stop(); }
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  bool start(const std::string& program, std::vector<std::string> env, std::string log_path) {
    log_ = std::move(log_path);
    platform::SpawnOptions run;
    run.program = program;
    run.env = std::move(env);
    started_ = platform::process_spawn(run, &p_) == platform::kProcessOk;
    return started_;
  }
  void stop() {
    if (!started_) return;
    started_ = false;
    platform::console_send(p_.pid, platform::kConsoleCtrlC);
    if (platform::process_wait(p_, 20000) != platform::kProcessOk) platform::process_terminate_group(p_, 5000);
    platform::process_close(p_);
  }
  int pid() const { return p_.pid; }
  std::string log() const { return platform::read_file(log_).value_or(""); }
  // The log's last 3000 bytes, for a failure's message.
  std::string log_tail() const {
    const std::string text = log();
    return text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
  }

 private:
  platform::Process p_;
  bool started_ = false;
  std::string log_;
};

}  // namespace fixtures
