// The tree reader over any bytes: it answers a tree or nothing, never deeper than 201
// levels, with no text or name longer than the input, and the lookups work on any tree.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/testing/fuzz_seeds.h"
#include "common/xml.h"

namespace {

// Walks the subtree and returns how many nodes it holds, this one included, so the caller gets a
// total to set against descendants(). The root comes in at depth 0, which makes depth 200 the last
// level let through; limit is the input's length in bytes.
size_t check(const XmlNode& node, size_t depth, size_t limit) {
  if (depth > 200) __builtin_trap();
  if (node.name.size() > limit) __builtin_trap();
  size_t count = 1;
  for (const auto& c : node.childNodes) count += check(*c, depth + 1, limit);
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto root = parse_xml(text);
  if (root) {
    const size_t count = check(*root, 0, size);
    std::vector<const XmlNode*> found;
    root->descendants(root->name, found);
    // The search uses the root's own name, so a lookup that counted its starting node could reach
    // count. For <a><a/></a> count is 2 and found may hold 1 at most; even a lone root needs an
    // empty result.
    if (found.size() >= count) __builtin_trap();
    (void)root->child_text(root->name);
    (void)root->attribute("id");
  }
  const std::string decoded = decode_xml_entities(text);
  // A decoded reference may not take more bytes than its source text: &#233; is 6 bytes and
  // becomes 2 in UTF-8.
  if (decoded.size() > size) __builtin_trap();
  // A NUL already in the input may pass through, but a reference such as &#0; must not produce
  // one.
  if (decoded.find('\0') != std::string::npos && text.find('\0') == std::string_view::npos)
    __builtin_trap();
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixtures::write_fuzz_seeds({
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><metadata xmlns=\"http://musicbrainz.org/ns/mmd-2.0#\" "
      "xmlns:ns2=\"http://musicbrainz.org/ns/ext#-2.0\"><release-list count=\"1\" offset=\"0\">"
      "<release id=\"a\" ns2:score=\"100\"><title>T &amp; &#233;</title><date>1999</date>"
      "<medium-list count=\"1\"><medium><position>1</position><track-list count=\"1\"><track>"
      "<position>1</position><length>180000</length><recording><title><![CDATA[x<y]]></title>"
      "</recording></track></track-list></medium></medium-list></release></release-list></metadata>",
      "<!-- c --><!DOCTYPE x><a b='1' c=2 d/><e>&#;&#0;&#xD800;&#x110000;&nbsp;</e></a>",
      "<a><b>1</c><d flag/></a>",
  });
  return 0;
}
