// A modelled machine's firewalls for the tests: firewall-cmd, ufw and nft stand-ins over one
// rule set (platform/tests/tools/firewall_standin.py), set as the firewall layer's tools
// for the life of the object, and the machine's verdict on a new connection. Header-only:
// test programs of every folder use it.
#pragma once

#include <filesystem>
#include <string>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/tests/test_support.h"

namespace fixtures {

class FirewallMachine {
 public:
  // state: the model's JSON (see the stand-in); a section left out is a tool not installed.
  FirewallMachine(const testsupport::TempDir& dir, const std::string& state)
      : state_(dir.put("firewall/state.json", state)),
        firewall_cmd_("ORVEL_FIREWALL_CMD", tool(dir, state, "firewalld", "firewall-cmd")),
        ufw_("ORVEL_UFW", tool(dir, state, "ufw", "ufw")),
        nft_("ORVEL_NFT", tool(dir, state, "nft", "nft")) {}

  // "accept" or "drop" for a new connection from source to the port.
  std::string verdict(const std::string& proto, int port, const std::string& source = "10.77.0.5") const {
    std::string out = standin(state_, {"verdict", proto, std::to_string(port), source});
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // The rule set and the calls made, as the stand-ins keep them.
  std::string state() const { return platform::read_file(state_).value_or(""); }
  // The rule set alone (the calls left out), for comparing before and after.
  std::string rules() const { return standin(state_, {"rules"}); }
  // The same for a state that is not the machine's (what it should have become).
  static std::string rules_of(const testsupport::TempDir& dir, const std::string& state) {
    return standin(dir.put("firewall/expected.json", state), {"rules"});
  }

 private:
  static std::string script() { return ORVEL_SOURCE_DIR "/platform/tests/tools/firewall_standin.py"; }

  // The wrapper that plays the tool, or a path with nothing at it when the state has no
  // section for it.
  static std::string tool(const testsupport::TempDir& dir, const std::string& state, const std::string& section,
                          const std::string& name) {
    if (state.find("\"" + section + "\"") == std::string::npos) return dir.file("firewall/no-" + name);
    const std::string path = dir.put("firewall/" + name, "#!/bin/sh\nexec python3 '" + script() + "' '" +
                                                             dir.file("firewall/state.json") + "' " + name +
                                                             " \"$@\"\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }

  static std::string standin(const std::string& state, const std::vector<std::string>& args) {
    platform::SpawnOptions o;
    o.program = "/usr/bin/python3";
    o.args = {script(), state};
    o.args.insert(o.args.end(), args.begin(), args.end());
    return testsupport::output_of(o);
  }

  std::string state_;
  testsupport::EnvScope firewall_cmd_, ufw_, nft_;
};

}  // namespace fixtures
