// libFuzzer entry: any bytes as the listings of "nft -a list ruleset" and
// "ufw status numbered", read the way the firewall rule reads them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/testing/fuzz_seeds.h"
#include "platform/firewall.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  platform::firewall_nft_dropping_chains(text);
  platform::firewall_ufw_rule_numbers(text, "Halvex");
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixtures::write_fuzz_seeds({
      "table inet filter { # handle 1\n"
      "\tset nets { # handle 2\n\t\ttype ipv4_addr\n\t\telements = { 10.0.0.0/8,\n\t\t\t192.0.2.0/24 }\n\t}\n"
      "\tchain input { # handle 1\n\t\ttype filter hook input priority filter; policy drop;\n"
      "\t\tct state established,related accept # handle 4\n"
      "\t\tip saddr { 10.77.0.0/24 } tcp dport { 8300 } accept comment \"Halvex\" # handle 9\n"
      "\t\tcounter packets 0 bytes 0 drop # handle 7\n\t}\n}\n",
      "Status: active\n\n     To                         Action      From\n"
      "[ 1] 8300/tcp                   ALLOW IN    10.77.0.0/24               # Halvex\n"
      "[ 2] 22/tcp                     ALLOW IN    Anywhere\n",
  });
  return 0;
}
