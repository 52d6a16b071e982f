// The tree reader for documents from outside: misc before the root, prefixes, entities,
// CDATA, mixed text, documents that break off, forgiving tags and the depth bound.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/xml.h"

namespace {

struct DecodeCase {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(XmlReaderEntities, Table) {
  const DecodeCase cases[] = {
      {"names and references", "Tom &amp; Jerry &#233; &#xE9;", "Tom & Jerry \xC3\xA9 \xC3\xA9"},
      {"five names", "&lt;&gt;&quot;&apos;&amp;", "<>\"'&"},
      {"unknown name copied", "a&nbsp;b", "a&nbsp;b"},
      {"no digits stay", "&#;", "&#;"},
      {"hex without digits", "&#x;", "&#x;"},
      {"NUL stays", "&#0;&#x0;", "&#0;&#x0;"},
      {"surrogates stay", "&#xD800;&#56320;", "&#xD800;&#56320;"},
      {"past U+10FFFF stays", "&#x110000;", "&#x110000;"},
      {"largest character", "&#x10FFFF;", "\xF4\x8F\xBF\xBF"},
      {"four bytes", "&#x1F3B5;", "\xF0\x9F\x8E\xB5"},
      {"two bytes", "&#x7FF;&#128;", "\xDF\xBF\xC2\x80"},
      {"trailing junk ignored", "&#65xyz;", "A"},
      {"capital X", "&#X41;", "A"},
      {"semicolon 10 after", "&#00000065;", "A"},
      {"semicolon 11 after", "&#000000065;", "&#000000065;"},
      {"no semicolon", "a & b", "a & b"},
      {"not decoded twice", "&amp;lt;", "&lt;"},
      {"ampersand at end", "x&", "x&"},
      {"one reference in a run", "&&amp;", "&&"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_xml_entities(c.input), c.expected) << c.name;
}

TEST(XmlReaderPrefix, Table) {
  EXPECT_EQ(strip_xml_prefix("s:Body"), "Body");
  EXPECT_EQ(strip_xml_prefix("a:b:c"), "b:c");
  EXPECT_EQ(strip_xml_prefix("xmlns"), "xmlns");
  EXPECT_EQ(strip_xml_prefix("xmlns:ws"), "ws");
}

TEST(XmlReader, MiscBeforeTheRootAndPrefixedAttributes) {
  const auto root = parse_xml(
      "<?xml version=\"1.0\"?>\n<!-- answer -->\n<!DOCTYPE metadata>\n"
      "<metadata xmlns=\"http://musicbrainz.org/ns/mmd-2.0#\" xmlns:ns2=\"urn:ext\">"
      "<release-list count=\"2\"><release id=\"r1\" ns2:score=\"100\"/><release id='r2'/></release-list>"
      "</metadata>");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->name, "metadata");
  EXPECT_EQ(root->attribute("xmlns"), "http://musicbrainz.org/ns/mmd-2.0#");
  EXPECT_EQ(root->attribute("ns2"), "urn:ext");
  const XmlNode* list = root->child("release-list");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->attribute("count"), "2");
  const auto releases = list->children("release");
  ASSERT_EQ(releases.size(), 2u);
  EXPECT_EQ(releases[0]->attribute("score"), "100");
  EXPECT_EQ(releases[1]->attribute("id"), "r2");
  EXPECT_EQ(releases[1]->attribute("missing"), "");
  EXPECT_EQ(root->child("release"), nullptr);
  std::vector<const XmlNode*> all;
  root->descendants("release", all);
  EXPECT_EQ(all.size(), 2u);
}

TEST(XmlReader, TextCdataAndComments) {
  const auto root = parse_xml(
      "<a>before <b>inner</b> after<![CDATA[a&b<c]]> &amp;<!-- c -->   tail</a>");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->text, "before  aftera&b<c &tail");  // the skip after a comment eats blanks
  EXPECT_EQ(root->child_text("b"), "inner");
  EXPECT_EQ(root->child_text("none"), "");
}

TEST(XmlReader, DescendantsInDocumentOrder) {
  const auto root = parse_xml("<r><x id='1'><x id='2'/></x><y><x id='3'/></y></r>");
  ASSERT_TRUE(root);
  std::vector<const XmlNode*> xs;
  root->descendants("x", xs);
  ASSERT_EQ(xs.size(), 3u);
  for (size_t i = 0; i < xs.size(); ++i) EXPECT_EQ(xs[i]->attribute("id"), std::to_string(i + 1));
}

TEST(XmlReader, RepeatedAttributeKeepsTheLaterValue) {
  const auto root = parse_xml("<a k=\"1\" p:k=\"2\" v=\"x &lt; y\"/>");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->attribute("k"), "2");
  EXPECT_EQ(root->attribute("v"), "x < y");
}

std::string ten_children() {
  std::string doc = "<list>";
  for (int i = 1; i <= 10; ++i) doc += "<item n=\"" + std::to_string(i) + "\">text " + std::to_string(i) + "</item>";
  return doc + "</list>";
}

TEST(XmlReader, DocumentsThatBreakOff) {
  const std::string full = ten_children();
  // Inside the tenth child's content: ten children, the tenth with what was read.
  const size_t inside = full.find("text 10") + 4;
  auto root = parse_xml(full.substr(0, inside));
  ASSERT_TRUE(root);
  ASSERT_EQ(root->childNodes.size(), 10u);
  EXPECT_EQ(root->childNodes[9]->text, "text");
  // Inside the tenth child's start tag: nine.
  root = parse_xml(full.substr(0, full.find("<item n=\"10") + 6));
  ASSERT_TRUE(root);
  EXPECT_EQ(root->childNodes.size(), 9u);
}

TEST(XmlReader, NothingOrBrokenFirstElement) {
  const char* none[] = {"", "  \n\t", "<!-- only --><?pi x?>", "<!DOCTYPE x>", "text",
                        "<a", "<a b=\"unclosed>", "<a b=", "<a b= \"", "<a b=\"x\" "};
  for (const char* doc : none) EXPECT_EQ(parse_xml(doc), nullptr) << doc;
}

TEST(XmlReader, ForgivingTags) {
  // Quoted attributes before "/>": an empty element.
  auto root = parse_xml("<p><e a=\"1\"/><f/></p>");
  ASSERT_TRUE(root);
  ASSERT_EQ(root->childNodes.size(), 2u);
  // An attribute without a value before "/>": the element stays open and takes the
  // parent's closing tag; the sibling after it becomes its child, and what followed the
  // parent lands in the parent.
  root = parse_xml("<p><e flag/><f/></p><g/>");
  ASSERT_TRUE(root);
  ASSERT_EQ(root->childNodes.size(), 2u);
  EXPECT_EQ(root->childNodes[0]->name, "e");
  EXPECT_EQ(root->childNodes[1]->name, "g");
  EXPECT_EQ(root->childNodes[0]->attributes.size(), 0u);
  ASSERT_EQ(root->childNodes[0]->childNodes.size(), 1u);
  // An unquoted value is dropped, read as further names.
  root = parse_xml("<p a=1 b=\"2\">x</p>");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->attribute("a"), "");
  EXPECT_EQ(root->attribute("b"), "2");
  EXPECT_EQ(root->text, "x");
  // A closing tag with a wrong name closes the current element.
  root = parse_xml("<a><b>1</c><d/></a>");
  ASSERT_TRUE(root);
  ASSERT_EQ(root->childNodes.size(), 2u);
  EXPECT_EQ(root->childNodes[1]->name, "d");
}

size_t depth_of(const XmlNode& n) {
  size_t deepest = 0;
  for (const auto& c : n.childNodes) deepest = std::max(deepest, depth_of(*c));
  return deepest + 1;
}

TEST(XmlReader, DepthIsBounded) {
  std::string doc;
  for (int i = 0; i < 202; ++i) doc += "<n>";
  const auto root = parse_xml(doc);
  ASSERT_TRUE(root);
  EXPECT_EQ(depth_of(*root), 201u);
  // The innermost element is read as a sibling of its parent.
  const XmlNode* n = root.get();
  for (int level = 0; level < 199; ++level) n = n->childNodes[0].get();
  EXPECT_EQ(n->childNodes.size(), 2u);
  // Far deeper documents stay linear and bounded.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<n>";
  const auto deep_root = parse_xml(deep);
  ASSERT_TRUE(deep_root);
  EXPECT_EQ(depth_of(*deep_root), 201u);
}

}  // namespace
