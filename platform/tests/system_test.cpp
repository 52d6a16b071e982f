// Host facts: the computer name as Windows networking shows it, and the operating system
// named by the kernel. Host names are set in a UTS namespace of a child (needs root).
#include "platform/system.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/tests/test_support.h"

namespace {

const std::string kHostFacts = ORVEL_BINARY_DIR "/platform/host_facts";

// The tool's lines, run with the given host name in a UTS namespace of its own (or, with
// an empty name, on this host). Empty when the namespace cannot be made.
std::vector<std::string> host_facts(const std::string& host_name) {
  testsupport::Pipe out;
  platform::SpawnOptions o;
  if (host_name.empty()) {
    o.program = kHostFacts;
  } else {
    o.program = "/usr/bin/unshare";
    o.args = {"-u", "/bin/sh", "-c", "hostname \"$0\" && exec \"$1\"", host_name, kHostFacts};
  }
  o.stdout_fd = out.w;
  platform::Process p;
  if (platform::process_spawn(o, &p) != platform::kProcessOk) return {};
  out.close_writer();
  std::string text;
  char c;
  while (platform::pipe_read_exact(out.r, &c, 1, 10000) == platform::kPipeOk) text.push_back(c);
  const bool ok = platform::process_wait(p, 10000) == platform::kProcessOk && p.exit_code == 0;
  platform::process_close(p);
  if (!ok) return {};
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(text.substr(at, nl - at));
  return lines;
}

TEST(ComputerName, FirstLabelUpperCaseAtMostFifteenCharacters) {
  if (host_facts("probe").empty()) GTEST_SKIP() << "no UTS namespace (needs root): skipped";
  const struct {
    const char* host;
    const char* name;
  } cases[] = {
      {"studio", "STUDIO"},
      {"Living-Room-Renderer.lan", "LIVING-ROOM-REN"},
      {"exactly15chars1", "EXACTLY15CHARS1"},
      {"pc.example.org", "PC"},
      {"Mixed9Name", "MIXED9NAME"},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> facts = host_facts(c.host);
    ASSERT_EQ(facts.size(), 3u) << c.host;
    EXPECT_EQ(facts[0], c.name) << c.host;
  }
}

TEST(OsRelease, NamesTheRunningKernel) {
  const std::vector<std::string> facts = host_facts("");
  ASSERT_EQ(facts.size(), 3u);
  auto first_line = [](const std::string& path) {
    const std::string text = platform::read_file(path).value_or("");
    return text.substr(0, text.find('\n'));
  };
  EXPECT_EQ(facts[1], first_line("/proc/sys/kernel/ostype"));
  EXPECT_EQ(facts[2], first_line("/proc/sys/kernel/osrelease"));
}

}  // namespace
