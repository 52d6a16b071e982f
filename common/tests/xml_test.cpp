// XML text helpers: escaping, references, attribute/element lookup, SOAP arguments.
#include "common/xml.h"

#include <gtest/gtest.h>

#include <string>

#include "common/text.h"

namespace {

// The input is a std::string, not a C string, so a row can state its length and hold a NUL.
struct TextCase {
  const char* name;
  std::string input;
  std::string expected;
};

// Characters that XML forbids vanish, while bytes that are not UTF-8 become one U+FFFD each:
// "\xE2\x82" gives two here, where utf8_repaired gives one. The apostrophe is not escaped, so
// escaped text fits an attribute only between double quotes.
TEST(XmlEscape, Table) {
  const TextCase cases[] = {
      {"markup", "a<b & \"c\" 'd'", "a&lt;b &amp; &quot;c&quot; 'd'"},
      {"greater", "x>y", "x&gt;y"},
      {"utf-8 passes", "caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"tab lf cr kept", "a\tb\nc\rd", "a\tb\nc\rd"},
      {"forbidden controls dropped", std::string("a\x01" "b\x1F" "c\0d", 7), "abcd"},
      {"stray continuation byte", "a\x80z", "a\xEF\xBF\xBDz"},
      {"latin-1 byte", "caf\xE9", "caf\xEF\xBF\xBD"},
      {"truncated sequence", "\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"encoded surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong slash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"noncharacters dropped", "a\xEF\xBF\xBE\xEF\xBF\xBFz", "az"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(xml_escape(c.input), c.expected) << c.name;
}

// These rules differ from decode_xml_entities, so one cannot stand in for the other. "&#0;"
// becomes U+FFFD here but stays as written there, and "&#12a;" is left alone here while the other
// accepts junk after the digits. A number may start with a blank or a plus sign, and a number too
// large ends as U+FFFD.
TEST(XmlUnescape, Table) {
  const std::string fffd = "\xEF\xBF\xBD";
  const TextCase cases[] = {
      {"five entities", "&lt;&gt;&quot;&apos;&amp;", "<>\"'&"},
      {"one pass", "&amp;lt;", "&lt;"},
      {"decimal", "&#65;", "A"},
      {"hex lower x", "&#x41;", "A"},
      {"hex upper X", "&#X41;", "A"},
      {"two bytes", "&#xE9;", "\xC3\xA9"},
      {"four bytes", "&#x1F600;", "\xF0\x9F\x98\x80"},
      {"three bytes", "&#8364;", "\xE2\x82\xAC"},
      {"no digits", "&#;", "&#;"},
      {"hex without digits", "&#x;", "&#x;"},
      {"not all digits", "&#12a;", "&#12a;"},
      {"no semicolon", "&#65", "&#65"},
      {"unknown entity", "&nbsp;&foo", "&nbsp;&foo"},
      {"lone ampersand", "a & b", "a & b"},
      {"leading blank accepted", "&# 65;", "A"},
      {"plus sign accepted", "&#+65;", "A"},
      {"0x inside hex", "&#x0x41;", "A"},
      {"0x in decimal refused", "&#0x41;", "&#0x41;"},
      {"tab reference", "&#9;", "\t"},
      {"NUL becomes U+FFFD", "a&#0;b", "a" + fffd + "b"},
      {"control becomes U+FFFD", "&#1;&#x1F;", fffd + fffd},
      {"surrogate becomes U+FFFD", "&#xD800;&#xDFFF;", fffd + fffd},
      {"noncharacter becomes U+FFFD", "&#xFFFE;", fffd},
      {"above U+10FFFF", "&#x110000;", fffd},
      {"negative wraps", "&#-1;", fffd},
      {"overflow", "&#99999999999999999999;", fffd},
      {"last valid code point", "&#x10FFFF;", "\xF4\x8F\xBF\xBF"},
      {"reference then text", "&#65;&#66;C", "ABC"},
      {"semicolon far away", "&#x41 and then;", "&#x41 and then;"},
  };
  for (const auto& c : cases) EXPECT_EQ(xml_unescape(c.input), c.expected) << c.name;
}

TEST(XmlUnescape, ReferencesNeverYieldNulOrInvalidUtf8) {
  // Every code point class a reference can name, in both bases.
  const uint32_t values[] = {0,      1,       8,       9,        0x1F,     0x7F,    0x80,
                             0x7FF,  0x800,   0xD7FF,  0xD800,   0xDBFF,   0xDC00,  0xDFFF,
                             0xE000, 0xFFFD,  0xFFFE,  0xFFFF,   0x10000,  0x10FFFF, 0x110000,
                             0x1FFFFF, 0x7FFFFFFF, 0xFFFFFFFF};
  // The hexadecimal form reuses the decimal digits, so 128 is tried as U+0080 and as U+0128. The
  // largest value then has ten hexadecimal digits, more than 32 bits hold.
  for (const uint32_t v : values) {
    for (const std::string& text :
         {"&#" + std::to_string(v) + ";", "&#x" + std::to_string(v) + ";"}) {
      const std::string out = xml_unescape(text);
      // The NUL needs its own check because is_valid_utf8 accepts it as a one-byte character.
      EXPECT_EQ(out.find('\0'), std::string::npos) << text;
      EXPECT_TRUE(is_valid_utf8(out)) << text;
    }
  }
}

struct AttributeCase {
  const char* name;
  std::string xml;
  std::string attribute;
  std::string expected;
};

// The lookup is a text search for the name followed directly by an equals sign and a double quote.
// It has no word boundary, so "ID" is found inside parentID and gives "0", not "5". The value
// comes back still escaped, and an empty result may mean missing, malformed or really empty.
TEST(XmlAttribute, Table) {
  const AttributeCase cases[] = {
      {"first match", "<item id=\"7\" x=\"1\">", "id", "7"},
      {"suffix of a longer name", "<item parentID=\"0\" ID=\"5\">", "ID", "0"},
      {"raw value", "<a v=\"x&amp;y\">", "v", "x&amp;y"},
      {"missing", "<a v=\"1\">", "w", ""},
      {"no closing quote", "<a v=\"1", "v", ""},
      {"blank around equals", "<a v = \"1\">", "v", ""},
      {"single quotes", "<a v='1'>", "v", ""},
      {"empty value", "<a v=\"\">", "v", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(xml_attribute(c.xml, c.attribute), c.expected) << c.name;
}

struct ElementCase {
  const char* name;
  std::string xml;
  std::string element;
  std::string expected;
  // The raw text between the element name and the closing angle bracket, with its leading blank
  // and, for an empty-element tag, the final slash.
  std::string attributes;
};

// The name must end where the tag name ends, so "res" skips "resolution". The first closing tag of
// that name ends the text, so "<a><a>x</a>y</a>" gives "<a>x". Content is neither trimmed nor
// unescaped.
TEST(XmlElementText, Table) {
  const ElementCase cases[] = {
      {"plain", "<a><b>x</b></a>", "b", "x", ""},
      {"with attributes", "<res size=\"3\" d=\"1\">u</res>", "res", "u", " size=\"3\" d=\"1\""},
      {"skips longer name", "<resolution>1</resolution><res>u</res>", "res", "u", ""},
      {"empty-element tag", "<res a=\"1\"/>", "res", "", " a=\"1\"/"},
      {"prefixed name", "<dc:title>T &amp; U</dc:title>", "dc:title", "T &amp; U", ""},
      {"nested same name ends early", "<a><a>x</a>y</a>", "a", "<a>x", ""},
      {"newline after name", "<b\nk=\"v\">z</b>", "b", "z", "\nk=\"v\""},
      {"no closing tag", "<b>x", "b", "", ""},
      {"no start tag", "<c>x</c>", "b", "", ""},
      {"needle at end", "<b", "b", "", ""},
      {"untrimmed", "<b>  x  </b>", "b", "  x  ", ""},
  };
  for (const auto& c : cases) {
    // The marker shows whether the function wrote the attributes: the "plain" row expects them to
    // be emptied, not left as they were.
    std::string attributes = "unset";
    EXPECT_EQ(xml_element_text(c.xml, c.element, &attributes), c.expected) << c.name;
    // Where no complete element is found, the content of the attributes string is left open. The
    // empty-element row is still checked, because its expected attributes are not empty.
    if (c.expected.empty() && c.attributes.empty()) continue;
    EXPECT_EQ(attributes, c.attributes) << c.name;
  }
}

// The wrapper tags carry a prefix and so add no entries of their own; in the table an Envelope
// without a prefix becomes an entry that takes the whole body.
std::string envelope(const std::string& inner) {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
         "<s:Body>" + inner + "</s:Body></s:Envelope>";
}

struct ArgumentsCase {
  const char* name;
  std::string body;
  // The whole result is compared, so an extra entry fails a row just as a missing one does.
  SoapArguments expected;
};

// An entry comes from an element with no prefix, no attributes and a closing tag of its own. Its
// value is unescaped exactly once: "A &amp;amp; B" ends as "A &amp; B". Markup inside a value
// stays part of it and adds no entries, and a later entry of the same name replaces the earlier
// one.
TEST(SoapArguments, Table) {
  const std::string didl =
      "<DIDL-Lite><item id=\"1\"><dc:title>A &amp; B</dc:title><res>http://h/x</res></item>"
      "</DIDL-Lite>";
  const ArgumentsCase cases[] = {
      {"SetVolume",
       envelope("<u:SetVolume xmlns:u=\"urn:schemas-upnp-org:service:RenderingControl:1\">"
                "<InstanceID>0</InstanceID><Channel>Master</Channel>"
                "<DesiredVolume>35</DesiredVolume></u:SetVolume>"),
       {{"Channel", "Master"}, {"DesiredVolume", "35"}, {"InstanceID", "0"}}},
      {"attribute drops the element",
       envelope("<u:Play><InstanceID xsi:type=\"ui4\">0</InstanceID><Speed>1</Speed></u:Play>"),
       {{"Speed", "1"}}},
      {"empty-element tag gives nothing", envelope("<u:Stop><InstanceID/></u:Stop>"), {}},
      {"second value wins", envelope("<u:A><X>1</X><X>2</X></u:A>"), {{"X", "2"}}},
      {"escaped DIDL-Lite unescaped",
       envelope("<u:S><CurrentURIMetaData>&lt;DIDL-Lite&gt;&lt;dc:title&gt;A &amp;amp; "
                "B&lt;/dc:title&gt;&lt;/DIDL-Lite&gt;</CurrentURIMetaData></u:S>"),
       {{"CurrentURIMetaData", "<DIDL-Lite><dc:title>A &amp; B</dc:title></DIDL-Lite>"}}},
      {"raw DIDL-Lite kept whole",
       envelope("<u:S><CurrentURIMetaData>" + didl + "</CurrentURIMetaData></u:S>"),
       {{"CurrentURIMetaData",
         "<DIDL-Lite><item id=\"1\"><dc:title>A & B</dc:title><res>http://h/x</res></item>"
         "</DIDL-Lite>"}}},
      {"unprefixed envelope is one entry",
       "<Envelope><Body><Play><InstanceID>0</InstanceID></Play></Body></Envelope>",
       {{"Envelope", "<Body><Play><InstanceID>0</InstanceID></Play></Body>"}}},
      {"unclosed element is skipped", envelope("<u:A><X>1<Y>2</Y></u:A>"), {{"Y", "2"}}},
      {"empty value", envelope("<u:A><X></X></u:A>"), {{"X", ""}}},
      {"not xml at all", "hello world", {}},
      {"lone angle brackets", "<<<>>><", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(soap_arguments(c.body), c.expected) << c.name;
}

// Hostile bodies must be scanned in about linear time (a quadratic scan of a megabyte would
// not finish within the test time-out).
TEST(SoapArguments, HostileBodiesFinish) {
  // 100,000 different names, none closed: searching the rest of the text for each closing tag
  // would be quadratic, and remembering failed names one by one must not be slow either.
  std::string unclosed;
  for (int i = 0; i < 100000; ++i) unclosed += "<a" + std::to_string(i) + ">";
  EXPECT_TRUE(soap_arguments(unclosed).empty());

  // The same name each time, again without a closing tag.
  std::string same;
  for (int i = 0; i < 300000; ++i) same += "<a>";
  EXPECT_TRUE(soap_arguments(same).empty());

  // One element has to pass 200,000 closing tags of another name before its own, and still gives
  // one entry.
  std::string many_closings = "<a>";
  for (int i = 0; i < 200000; ++i) many_closings += "</b>";
  many_closings += "</a>";
  EXPECT_EQ(soap_arguments(many_closings).size(), 1u);

  // No reference here has a semicolon, so each ampersand must be given up without a search through
  // the whole rest. The text comes back unchanged.
  std::string refs;
  for (int i = 0; i < 300000; ++i) refs += "&#";
  EXPECT_EQ(xml_unescape(refs), refs);
}

}  // namespace
