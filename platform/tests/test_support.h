// Small fixtures shared by the tests of every folder: a temporary folder that removes
// itself, and an environment variable set for one test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/system.h"

namespace testsupport {

// A path below the system's temporary folder with nothing at it: a file or folder left
// there by an earlier process (process ids come round again) is removed first.
inline std::string fresh_temp_path(const std::string& name) {
  const std::filesystem::path path = std::filesystem::temp_directory_path() / name;
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
  return path.string();
}

// A fresh folder below the system's temporary folder, removed with the object.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    do {
      path = std::filesystem::temp_directory_path() /
             ("orvel-test-" + std::to_string(platform::system_random_u32()));
    } while (!std::filesystem::create_directories(path));  // false: it was there already
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // The folder, or a path below it.
  std::string str(const std::string& sub = "") const {
    return sub.empty() ? path.string() : (path / sub).string();
  }
  std::string file(const std::string& name) const { return (path / name).string(); }
  // Writes a file below the folder (making its folders) and returns its path.
  std::string put(const std::string& relative, const std::string& text) const {
    const std::filesystem::path target = path / relative;
    std::filesystem::create_directories(target.parent_path());
    EXPECT_TRUE(platform::write_file_replace(target.string(), text,
                                             platform::ReplaceMode::kReplaceOnly));
    return target.string();
  }
};

// Sets (or, with nullopt, unsets) an environment variable and restores it afterwards.
struct EnvScope {
  std::string name;
  std::optional<std::string> saved;
  EnvScope(const char* n, const std::optional<std::string>& value)
      : name(n), saved(platform::get_env(n)) {
    if (value) {
      setenv(n, value->c_str(), 1);
    } else {
      unsetenv(n);
    }
  }
  ~EnvScope() {
    if (saved) {
      setenv(name.c_str(), saved->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;
};

// A pipe pair closed with the object; either end can be closed early.
struct Pipe {
  platform::PipeHandle r = platform::kInvalidPipe, w = platform::kInvalidPipe;
  Pipe() { EXPECT_EQ(platform::pipe_create(&r, &w), platform::kPipeOk); }
  ~Pipe() {
    platform::pipe_close(r);
    platform::pipe_close(w);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void close_writer() {
    platform::pipe_close(w);
    w = platform::kInvalidPipe;
  }
  void close_reader() {
    platform::pipe_close(r);
    r = platform::kInvalidPipe;
  }
};

// Polls done every 5 ms until it holds or ms have passed; whether it held.
inline bool wait_until(const std::function<bool()>& done, uint32_t ms = 10000) {
  const uint64_t end = platform::monotonic_ms() + ms;
  while (!done()) {
    if (platform::monotonic_ms() >= end) return false;
    platform::sleep_ms(5);
  }
  return true;
}

// Starts a helper program and waits (at most 10 s) for the first line it writes to
// standard output, "ready"; the helper is left running.
inline platform::Process spawn_until_ready(const std::string& program, const std::vector<std::string>& args) {
  Pipe out;
  platform::SpawnOptions o;
  o.program = program;
  o.args = args;
  o.stdout_fd = out.w;
  platform::Process p;
  EXPECT_EQ(platform::process_spawn(o, &p), platform::kProcessOk);
  out.close_writer();
  char ready[6] = {};
  EXPECT_EQ(platform::pipe_read_exact(out.r, ready, 6, 10000), platform::kPipeOk);
  EXPECT_EQ(std::string(ready, 6), "ready\n");
  return p;
}

// The pid of a process that has ended (0 when none could be started): for the leftovers of
// a writer that died.
inline int ended_pid() {
  platform::SpawnOptions o;
  o.program = "/bin/true";
  platform::Process p;
  if (platform::process_spawn(o, &p) != 0) return 0;
  platform::process_wait(p, 10000);
  const int pid = p.pid;
  platform::process_close(p);
  return pid;
}

// Runs a program to its end (at most 30 s) and returns what it wrote to standard output;
// its exit code in *exit_code (-1 when it did not start or end).
inline std::string output_of(platform::SpawnOptions o, int* exit_code = nullptr) {
  Pipe out;
  o.stdout_fd = out.w;
  platform::Process p;
  if (exit_code) *exit_code = -1;
  if (platform::process_spawn(o, &p) != platform::kProcessOk) return {};
  out.close_writer();
  std::string text;
  char buf[512];
  size_t got = 0;
  while (platform::pipe_read_some(out.r, buf, sizeof buf, &got) == platform::kPipeOk) text.append(buf, got);
  if (platform::process_wait(p, 30000) == platform::kProcessOk && exit_code) *exit_code = p.exit_code;
  platform::process_close(p);
  return text;
}

}  // namespace testsupport
