// plugin.ini text from any bytes, with the checks discovery applies after it: keys and
// values come out trimmed and without line feeds, and an id that passes is one the URLs
// and folder names can carry. Also the path a proxied request target is forwarded with.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/testing/fuzz_seeds.h"
#include "server/plugins/plugins.h"
#include "server/plugins/routes.h"

namespace {

void check_value(const std::string& v) {
  if (v.find('\n') != std::string::npos) __builtin_trap();
  if (!v.empty() && (v.front() == ' ' || v.back() == ' ' || v.front() == '\t' || v.back() == '\r'))
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const plugins::PluginIni ini = plugins::parse_plugin_ini(text);
  for (const std::string* v : {&ini.id, &ini.name, &ini.version, &ini.button, &ini.description, &ini.exe})
    check_value(*v);
  if (plugins::valid_plugin_id(ini.id)) {
    if (ini.id.size() > 40) __builtin_trap();
    if (ini.id.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_-") != std::string::npos) __builtin_trap();
    const std::string path = plugins::plugin_path_of_target("/plugins/" + ini.id + std::string(text.substr(0, 64)), ini.id);
    if (path.empty() || path[0] != '/') __builtin_trap();
  }
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixtures::write_fuzz_seeds({"id=tool\nname = My Tool \r\nexe=run\n", "\xEF\xBB\xBFid=a\n[Plugin]\nexe=b\n",
                              "#id=x\n;exe=y\nid=music-tools_2\ndescription=a=b\n"});
  return 0;
}
