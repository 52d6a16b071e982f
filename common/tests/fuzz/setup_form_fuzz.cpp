// Setup page forms from any bytes: every pair parsed keeps its name and value within the
// input's length, and the JSON text of each value is a whole string literal.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/setup_json.h"
#include "common/testing/fuzz_seeds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& [name, value] : parse_form_text(text)) {
    if (name.size() + value.size() > size) __builtin_trap();
    const std::string quoted = json_text(value);
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') __builtin_trap();
    for (size_t i = 1; i + 1 < quoted.size(); ++i) {
      if (static_cast<unsigned char>(quoted[i]) < 0x20) __builtin_trap();
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixtures::write_fuzz_seeds({"folders=%2Fmnt%2Fa%0A%2Fmnt%2Fb&localFiles=1", "a=%zz&b=%4&=x&&c",
                              "tagsOn=composer%2C+conductor"});
  return 0;
}
