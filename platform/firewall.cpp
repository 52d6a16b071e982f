// The program's firewall rule in firewalld, ufw or nftables (see firewall.h).
#include "platform/firewall.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "platform/fs.h"
#include "platform/netif.h"
#include "platform/service.h"

namespace platform {

namespace {

constexpr uint32_t kToolWaitMs = 30000;

// A non-empty environment value wins without a check that it exists. Otherwise the first existing
// default is taken, or the first default if none exists, so the result still names a path and
// later path_exists tests report the tool as absent. The list must not be empty.
std::string setting(const char* name, std::initializer_list<const char*> defaults) {
  if (const std::optional<std::string> v = get_env(name); v && !v->empty()) return *v;
  for (const char* p : defaults)
    if (path_exists(p)) return p;
  return *defaults.begin();
}

// Callers that need only the exit code leave out null; the output then goes into a local string
// and is dropped.
int run(const std::string& tool, const std::vector<std::string>& args, std::string* out = nullptr) {
  std::string ignored;
  return run_hidden_and_read(tool, args, kToolWaitMs, out ? out : &ignored);
}

// Trims each line but keeps blank ones as empty strings; a final newline adds no extra entry.
// "a\n\n b\n" gives "a", "" and "b".
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(at, nl - at);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    lines.emplace_back(line);
    at = nl + 1;
  }
  return lines;
}

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    const size_t start = at;
    while (at < text.size() && !std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    // Trailing blanks leave start equal to at, so no empty word is added.
    if (at > start) words.emplace_back(text.substr(start, at - start));
  }
  return words;
}

// Compares whole words and allows a closing ";": "policy drop;" contains the word "drop", while
// "dropped" does not.
bool has_word(std::string_view text, std::string_view word) {
  for (const std::string& w : words_of(text))
    if (w == word || w == std::string(word) + ";") return true;
  return false;
}

// "10.77.0.0/24" for an address and its prefix length.
std::string network_text(uint32_t address, int prefix) {
  // Prefix 0 needs its own case because shifting a 32-bit value by 32 is undefined. For 24, 1 << 8
  // is 256, less 1 is 255, and the complement is 0xFFFFFF00.
  const uint32_t mask = prefix <= 0 ? 0 : prefix >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - prefix)) - 1);
  const uint32_t net = address & mask;
  return std::to_string(net >> 24) + "." + std::to_string((net >> 16) & 0xFF) + "." +
         std::to_string((net >> 8) & 0xFF) + "." + std::to_string(net & 0xFF) + "/" +
         std::to_string(prefix);
}

// The networks of this machine's up, non-loopback IPv4 adapters: "the local subnet".
std::vector<std::string> local_networks() {
  std::vector<Adapter> adapters;
  std::vector<std::string> networks;
  // A failed listing looks the same as having no networks; the ufw and nftables paths report that
  // as "no local network".
  if (!list_adapters(&adapters)) return networks;
  for (const Adapter& a : adapters) {
    if (!a.up || a.loopback) continue;
    for (const AdapterAddress& addr : a.ipv4) {
      const std::string net = network_text(addr.address, addr.prefix_length);
      // Two adapters on one subnet must not produce the same rule twice.
      if (std::find(networks.begin(), networks.end(), net) == networks.end()) networks.push_back(net);
    }
  }
  return networks;
}

// Writes an nftables set such as "{ 80, 443 }", used for both networks and ports.
std::string set_text(const std::vector<std::string>& items) {
  std::string s = "{ ";
  for (size_t i = 0; i < items.size(); ++i) s += (i ? ", " : "") + items[i];
  return s + " }";
}

std::vector<std::string> port_texts(const std::vector<uint16_t>& ports) {
  std::vector<std::string> out;
  for (uint16_t p : ports) out.push_back(std::to_string(p));
  return out;
}

// ---- firewalld ----

std::string firewalld_service(const std::string& rule) {
  // Adding and removing both derive the service name here, so they agree: rule "Abc" becomes
  // "orvel-abc". Names that differ only in case share one service.
  std::string name = "orvel-";
  for (const char c : rule) name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return name;
}

bool firewalld_running(const FirewallTools& t) {
  return path_exists(t.firewall_cmd) && run(t.firewall_cmd, {"--state"}) == 0;
}

bool firewalld_has_service(const FirewallTools& t, const std::string& service) {
  std::string out;
  if (run(t.firewall_cmd, {"--permanent", "--get-services"}, &out) != 0) return false;
  const std::vector<std::string> names = words_of(out);
  // Whole names are compared, so a longer service name that begins the same way is not mistaken
  // for this one.
  return std::find(names.begin(), names.end(), service) != names.end();
}

// 1 removed, 0 none there, -1 it stays.
int firewalld_remove(const FirewallTools& t, const std::string& rule) {
  const std::string service = firewalld_service(rule);
  if (!firewalld_has_service(t, service)) return 0;
  // The service is taken out of the zone before its definition is deleted, and the reload carries
  // the permanent changes into the running firewall. Exit codes are ignored here because the
  // second query decides the result.
  run(t.firewall_cmd, {"--permanent", "--remove-service=" + service});
  run(t.firewall_cmd, {"--permanent", "--delete-service=" + service});
  run(t.firewall_cmd, {"--reload"});
  return firewalld_has_service(t, service) ? -1 : 1;
}

// Defines the service, gives it its ports and enables it in the permanent configuration; the
// reload then puts it into effect. A failure part way leaves what was made so far, which the
// removal at the start of the next firewall_add_rule looks for.
bool firewalld_add(const FirewallTools& t, const FirewallRule& rule, std::string* why) {
  const std::string service = firewalld_service(rule.name);
  if (run(t.firewall_cmd, {"--permanent", "--new-service=" + service}) != 0) {
    *why = "firewall-cmd could not make the service " + service;
    return false;
  }
  // The pairs hold pointers to the port lists, so one loop serves both protocols without copying
  // them.
  for (const auto& [ports, proto] : {std::pair{&rule.tcp_ports, "tcp"}, std::pair{&rule.udp_ports, "udp"}}) {
    for (uint16_t port : *ports) {
      if (run(t.firewall_cmd, {"--permanent", "--service=" + service,
                               "--add-port=" + std::to_string(port) + "/" + proto}) != 0) {
        *why = "firewall-cmd could not add a port";
        return false;
      }
    }
  }
  if (run(t.firewall_cmd, {"--permanent", "--add-service=" + service}) != 0 ||
      run(t.firewall_cmd, {"--reload"}) != 0) {
    *why = "firewall-cmd could not enable the service " + service;
    return false;
  }
  return true;
}

// ---- ufw ----

bool ufw_active(const FirewallTools& t) {
  std::string out;
  return path_exists(t.ufw) && run(t.ufw, {"status"}, &out) == 0 && out.starts_with("Status: active");
}

// The numbers of the rules that carry the comment, highest first (deleting renumbers the
// rules after the deleted one).
std::vector<int> ufw_numbers(const std::string& listing, const std::string& rule) {
  std::vector<int> numbers;
  for (const std::string& line : lines_of(listing)) {
    if (!line.starts_with("[")) continue;
    const size_t close = line.find(']');
    const size_t hash = line.rfind(" # ");
    // The comment must equal the whole rest of the line, so a rule whose comment merely begins
    // with this name is left alone.
    if (close == std::string::npos || hash == std::string::npos || line.substr(hash + 3) != rule) continue;
    // atoi skips the blank that pads short numbers: "[ 3] ..." gives 3. Text that is not a number
    // gives 0 and is dropped below.
    const int n = std::atoi(line.c_str() + 1);
    if (n > 0) numbers.push_back(n);
  }
  // Sorting through reverse iterators gives descending order: 2 and 5 become 5, 2. Deleting 2
  // first would turn rule 5 into 4.
  std::sort(numbers.rbegin(), numbers.rend());
  return numbers;
}

std::vector<int> ufw_rules_of(const FirewallTools& t, const std::string& rule) {
  std::string out;
  if (run(t.ufw, {"status", "numbered"}, &out) != 0) return {};
  return ufw_numbers(out, rule);
}

// Returns 1 when the rules are gone, 0 when there were none and -1 when some remain. The second
// listing decides, not the exit codes; --force keeps ufw from asking for confirmation.
int ufw_remove(const FirewallTools& t, const std::string& rule) {
  const std::vector<int> numbers = ufw_rules_of(t, rule);
  if (numbers.empty()) return 0;
  for (int n : numbers) run(t.ufw, {"--force", "delete", std::to_string(n)});
  return ufw_rules_of(t, rule).empty() ? 1 : -1;
}

// Makes one rule for each network and port: two networks with three TCP ports and one UDP port
// take eight runs. An empty network list would add nothing and still return true, so the caller
// rules that out first. Rules added before a failure carry the comment, by which ufw_remove finds
// them.
bool ufw_add(const FirewallTools& t, const FirewallRule& rule, const std::vector<std::string>& networks,
             std::string* why) {
  for (const std::string& net : networks) {
    for (const auto& [ports, proto] : {std::pair{&rule.tcp_ports, "tcp"}, std::pair{&rule.udp_ports, "udp"}}) {
      for (uint16_t port : *ports) {
        if (run(t.ufw, {"allow", "from", net, "to", "any", "port", std::to_string(port), "proto", proto,
                        "comment", rule.name}) != 0) {
          *why = "ufw could not add the rule";
          return false;
        }
      }
    }
  }
  return true;
}

// ---- nftables ----

struct NftRule {
  // -1 when the listing showed no handle; such a rule can be neither deleted nor used as a
  // position.
  int handle = -1;
  std::string text;  // without its "# handle" part
};
struct NftChain {
  std::string family, table, name;
  bool input = false;       // a filter chain on the input hook
  bool policy_drop = false;
  std::vector<NftRule> rules;
};

// Looks only for the verdict word and not at what the rule matches, so "tcp dport 23 drop" counts
// as well as a bare "drop".
bool drops(const NftRule& r) { return has_word(r.text, "drop") || has_word(r.text, "reject"); }

// The chains of "nft -a list ruleset". Blocks other than tables and chains (sets, maps,
// flow tables, counters) are skipped whole, however many lines they take.
std::vector<NftChain> nft_chains(const std::string& listing) {
  std::vector<NftChain> chains;
  std::string family, table;
  bool in_chain = false;
  int skip_depth = 0;
  for (std::string line : lines_of(listing)) {
    int handle = -1;
    // The handle is cut off so that the text ends with the rule's own words: "tcp dport 22 accept
    // # handle 7" gives handle 7 and "tcp dport 22 accept". nft_remove relies on this when it
    // looks for the comment at the end.
    if (const size_t h = line.rfind("# handle "); h != std::string::npos) {
      handle = std::atoi(line.c_str() + h + 9);
      line.resize(h);
      while (!line.empty() && line.back() == ' ') line.pop_back();
    }
    if (line.empty()) continue;
    if (skip_depth > 0) {
      // Adds the line's opening braces and subtracts its closing ones, so "elements = { 1, 2 }"
      // leaves the depth unchanged and the block's own "}" brings it back to 0.
      skip_depth += static_cast<int>(std::count(line.begin(), line.end(), '{')) -
                    static_cast<int>(std::count(line.begin(), line.end(), '}'));
      continue;
    }
    const std::vector<std::string> w = words_of(line);
    if (w.empty()) continue;
    if (w[0] == "table" && w.size() >= 3) {
      family = w[1];
      table = w[2];
    } else if (w[0] == "chain" && w.size() >= 2 && !in_chain) {
      chains.push_back({family, table, w[1]});
      in_chain = true;
    } else if (w[0] == "}") {
      // Chains sit inside tables, so a brace closes the open chain first and the table only when
      // no chain is open.
      if (in_chain) in_chain = false;
      else table.clear();
    } else if (in_chain && w[0] == "type") {
      // For "type filter hook input priority 0; policy drop;" both flags become true. A chain
      // without such a line is not attached to a hook and keeps both false.
      chains.back().input = has_word(line, "filter") && has_word(line, "input") && has_word(line, "hook");
      chains.back().policy_drop = line.find("policy drop") != std::string::npos;
    } else if (in_chain) {
      chains.back().rules.push_back({handle, line});
    } else if (line.back() == '{') {
      // Starts at 1 for the brace that ends this line. Chain lines were handled above, so a rule
      // ending in "{" does not start a skip.
      skip_depth = 1;
    }
  }
  return chains;
}

// Both quotes are part of the mark, so a comment that merely contains or ends with the name does
// not match.
std::string nft_comment(const std::string& rule) { return "comment \"" + rule + "\""; }

// The chains where our accept can change a verdict: input filters of IPv4 traffic that drop.
bool nft_filters(const NftChain& c) {
  // The rule added matches "ip saddr", which is IPv4, so chains of other families are passed over.
  if (!c.input || (c.family != "inet" && c.family != "ip")) return false;
  return c.policy_drop || std::any_of(c.rules.begin(), c.rules.end(), drops);
}

bool nft_listing(const FirewallTools& t, std::string* out) {
  return path_exists(t.nft) && run(t.nft, {"-a", "list", "ruleset"}, out) == 0;
}

// Removes first a table named after the rule, then rules marked with its comment in other chains.
// Returns 1 when something was removed, 0 when nothing was there and -1 when something stays.
int nft_remove(const FirewallTools& t, const std::string& rule) {
  int result = 0;
  // An accept in a table of our own, as earlier versions made it.
  if (path_exists(t.nft) && run(t.nft, {"list", "table", "inet", rule}) == 0) {
    run(t.nft, {"delete", "table", "inet", rule});
    result = run(t.nft, {"list", "table", "inet", rule}) == 0 ? -1 : 1;
  }
  std::string listing;
  if (!nft_listing(t, &listing)) return result;
  const std::string mark = nft_comment(rule);
  bool any = false;
  for (const NftChain& c : nft_chains(listing)) {
    for (const NftRule& r : c.rules) {
      // nft deletes a rule by its handle, so one listed without a handle is passed over here.
      if (r.handle < 0 || !r.text.ends_with(mark)) continue;
      any = true;
      run(t.nft, {"delete", "rule", c.family, c.table, c.name, "handle", std::to_string(r.handle)});
    }
  }
  // With no marked rules, the outcome of the table step stands alone.
  if (!any) return result;
  // The rules are listed again because the exit codes of the deletions were not looked at.
  listing.clear();
  nft_listing(t, &listing);
  for (const NftChain& c : nft_chains(listing))
    for (const NftRule& r : c.rules)
      if (r.text.ends_with(mark)) return -1;
  return result < 0 ? -1 : 1;
}

// 1 added, 0 no chain needs it, -1 failed.
int nft_add(const FirewallTools& t, const FirewallRule& rule, const std::vector<std::string>& networks,
            std::string* why) {
  std::string listing;
  if (!path_exists(t.nft)) return 0;
  if (!nft_listing(t, &listing)) {
    *why = "nft could not list the rule set";
    return -1;
  }
  int result = 0;
  for (const NftChain& c : nft_chains(listing)) {
    if (!nft_filters(c)) continue;
    // Tested inside the loop so that a machine without networks fails only if some chain really
    // needs the rule.
    if (networks.empty()) {
      *why = "no local network";
      return -1;
    }
    // nftables applies a chain's rules in order and a drop ends the matter, so the accept must
    // stand before the first one. If only the policy drops, the end of the chain is early enough,
    // as the policy applies after the last rule.
    const auto first_drop = std::find_if(c.rules.begin(), c.rules.end(), drops);
    for (const auto& [ports, proto] : {std::pair{&rule.tcp_ports, "tcp"}, std::pair{&rule.udp_ports, "udp"}}) {
      if (ports->empty()) continue;
      std::vector<std::string> args;
      if (first_drop != c.rules.end() && first_drop->handle >= 0)
        args = {"insert", "rule", c.family, c.table, c.name, "position", std::to_string(first_drop->handle)};
      else
        args = {"add", "rule", c.family, c.table, c.name};
      args.insert(args.end(), {"ip", "saddr", set_text(networks), proto, "dport", set_text(port_texts(*ports)),
                               "accept", "comment", "\"" + rule.name + "\""});
      if (run(t.nft, args) != 0) {
        *why = "nft could not add the rule to " + c.family + " " + c.table + " " + c.name;
        return -1;
      }
    }
    result = 1;
  }
  return result;
}

}  // namespace

// Gives "family table chain handle" for each chain nft_add would change, by the same tests: "inet
// filter input 9" when rule 9 is the first to drop, or -1 at the end when only the policy drops.
std::vector<std::string> firewall_nft_dropping_chains(const std::string& listing) {
  std::vector<std::string> out;
  for (const NftChain& c : nft_chains(listing)) {
    if (!nft_filters(c)) continue;
    const auto first_drop = std::find_if(c.rules.begin(), c.rules.end(), drops);
    out.push_back(c.family + " " + c.table + " " + c.name + " " +
                  std::to_string(first_drop == c.rules.end() ? -1 : first_drop->handle));
  }
  return out;
}

// Applies the parsing used for removal to a given text, without running ufw.
std::vector<int> firewall_ufw_rule_numbers(const std::string& listing, const std::string& comment) {
  return ufw_numbers(listing, comment);
}

FirewallTools firewall_tools() {
  FirewallTools t;
  t.firewall_cmd = setting("ORVEL_FIREWALL_CMD", {"/usr/bin/firewall-cmd", "/bin/firewall-cmd"});
  t.ufw = setting("ORVEL_UFW", {"/usr/sbin/ufw", "/sbin/ufw"});
  t.nft = setting("ORVEL_NFT", {"/usr/sbin/nft", "/sbin/nft"});
  return t;
}

// Removes the old rule first so that repeated calls do not pile up copies, then uses one firewall:
// firewalld if running, else ufw if active, else nftables directly. The result of the removal does
// not stop the add.
FirewallAdd firewall_add_rule(const FirewallRule& rule, std::string* firewall, std::string* why) {
  std::string reason, name;
  // Captures by reference, so it hands out the name and reason as they stand at the moment of
  // return. Either output pointer may be null.
  const auto done = [&](FirewallAdd outcome) {
    if (firewall) *firewall = name;
    if (why) *why = reason;
    return outcome;
  };
  const FirewallTools t = firewall_tools();
  firewall_remove_rule(rule.name);
  if (firewalld_running(t)) {
    name = "firewalld";
    return done(firewalld_add(t, rule, &reason) ? FirewallAdd::kAdded : FirewallAdd::kFailed);
  }
  // Needed only from here on: the firewalld service is added without a source network.
  const std::vector<std::string> networks = local_networks();
  if (ufw_active(t)) {
    name = "ufw";
    if (networks.empty()) {
      reason = "no local network";
      return done(FirewallAdd::kFailed);
    }
    return done(ufw_add(t, rule, networks, &reason) ? FirewallAdd::kAdded : FirewallAdd::kFailed);
  }
  const int added = nft_add(t, rule, networks, &reason);
  // When no chain needs the rule, the name stays empty and the outcome is kNotNeeded.
  if (added != 0) name = "nftables";
  return done(added > 0 ? FirewallAdd::kAdded : added == 0 ? FirewallAdd::kNotNeeded : FirewallAdd::kFailed);
}

// Goes through all three, not just the one in use, because the rule may date from a time when
// another was active. A firewalld or ufw that is not running is skipped and counts as 0.
FirewallRemove firewall_remove_rule(const std::string& name) {
  const FirewallTools t = firewall_tools();
  int results[3] = {0, 0, 0};
  if (firewalld_running(t)) results[0] = firewalld_remove(t, name);
  if (ufw_active(t)) results[1] = ufw_remove(t, name);
  results[2] = nft_remove(t, name);
  // Failure outranks success: results of 0, 1 and -1 give kFailed, since part of the rule is still
  // there.
  if (std::find(std::begin(results), std::end(results), -1) != std::end(results)) return FirewallRemove::kFailed;
  if (std::find(std::begin(results), std::end(results), 1) != std::end(results)) return FirewallRemove::kRemoved;
  return FirewallRemove::kNone;
}

}  // namespace platform
