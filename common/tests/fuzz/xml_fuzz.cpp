// The XML helpers over any bytes: escaping always gives text XML can carry, references
// never bring in NUL or invalid UTF-8, lookups and SOAP arguments stay inside the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/text.h"
#include "common/xml.h"
#include "common/testing/fuzz_seeds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string escaped = xml_escape(text);
  if (!is_valid_utf8(escaped)) __builtin_trap();
  if (escaped.find_first_of("<>\"") != std::string::npos) __builtin_trap();
  // What escaping keeps comes back whole.
  const std::string back = xml_unescape(escaped);
  if (xml_escape(back) != escaped) __builtin_trap();

  const std::string unescaped = xml_unescape(text);
  if (unescaped.find('\0') != std::string::npos && text.find('\0') == std::string_view::npos)
    __builtin_trap();
  if (is_valid_utf8(text) && !is_valid_utf8(unescaped)) __builtin_trap();

  // The first line names what to look up in the rest.
  const size_t lf = text.find('\n');
  const std::string_view name = text.substr(0, lf == std::string_view::npos ? 0 : lf);
  const std::string_view body = lf == std::string_view::npos ? text : text.substr(lf + 1);
  std::string attributes;
  const std::string element = xml_element_text(body, name, &attributes);
  if (element.size() > body.size() || attributes.size() > body.size()) __builtin_trap();
  if (xml_attribute(body, name).size() > body.size()) __builtin_trap();
  for (const auto& [key, value] : soap_arguments(body)) {
    if (key.size() > body.size() || value.size() > body.size()) __builtin_trap();
  }
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixtures::write_fuzz_seeds({
      "Target\n<?xml version=\"1.0\"?><s:Envelope><s:Body><u:Seek xmlns:u=\"urn:x\"><InstanceID>0</InstanceID>"
      "<Unit>REL_TIME</Unit><Target>0:01:02.5</Target></u:Seek></s:Body></s:Envelope>",
      "res\n<DIDL-Lite><item id=\"1\"><dc:title>A &amp; B &#233;&#x1F3B5;</dc:title>"
      "<res protocolInfo=\"http-get:*:audio/flac:*\" duration=\"0:03:00\">http://h/a.flac</res></item></DIDL-Lite>",
      "a\n&lt;&gt;&quot;&apos;&#10;&#13;&#0;&#xD800;&#x110000;&bogus;",
  });
  return 0;
}
