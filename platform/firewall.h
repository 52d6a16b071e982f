// The inbound firewall rule of a program, made where this machine's firewall decides:
//   firewalld, when it runs: a firewalld service of our own ("orvel-<rule>") with the
//       program's ports, added to the default zone;
//   else ufw, when it is active: "allow" rules from the local networks, commented with the
//       rule's name;
//   else nftables: in every input chain (hook input) that drops or rejects, accept rules
//       from the local networks inserted before its first drop, each with the comment
//       "<rule>", so that removing takes exactly ours.
// A machine where none of them filters needs no rule. An accept in a table of our own (what
// earlier versions made) decides nothing and is removed whenever the rule is made or
// removed. The tools' paths are settings of this layer (ORVEL_FIREWALL_CMD, ORVEL_UFW,
// ORVEL_NFT), so tests run stand-ins. Any thread; the functions run the tools and wait.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct FirewallTools {
  std::string firewall_cmd;  // full path of firewall-cmd
  std::string ufw;
  std::string nft;
};
// The settings in force: the variables above, else "/usr/bin/firewall-cmd",
// "/usr/sbin/ufw", "/usr/sbin/nft" (or their /bin and /sbin forms when only those exist).
FirewallTools firewall_tools();

struct FirewallRule {
  std::string name;                 // "Halvex"
  std::vector<uint16_t> tcp_ports;  // admitted from the local networks
  std::vector<uint16_t> udp_ports;
};

enum class FirewallAdd {
  kAdded,      // a rule now admits the ports
  kNotNeeded,  // nothing on this machine filters incoming connections
  kFailed,     // a firewall filters, and the rule could not be made (*why says why)
};
// Replaces the rule (the old one is removed first, so adding twice leaves one). *firewall
// (when given) names the firewall that decided ("firewalld", "ufw", "nftables", or empty).
FirewallAdd firewall_add_rule(const FirewallRule& rule, std::string* firewall = nullptr,
                              std::string* why = nullptr);

enum class FirewallRemove { kRemoved, kNone, kFailed };
// Removes every rule of this name from each of the three firewalls.
FirewallRemove firewall_remove_rule(const std::string& name);

// What the tools' listings are read as, for tests: the input chains of an
// "nft -a list ruleset" listing that drop IPv4 traffic, one "<family> <table> <chain>
// <handle of the first drop, or -1>" each; and the numbers of the rules of a
// "ufw status numbered" listing that carry the comment, highest first.
std::vector<std::string> firewall_nft_dropping_chains(const std::string& listing);
std::vector<int> firewall_ufw_rule_numbers(const std::string& listing, const std::string& comment);

}  // namespace platform
