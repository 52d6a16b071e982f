// XML read and written as text: escaping, reference resolution, attribute and element
// lookup, and the in-arguments of a SOAP request. The matching rules are deliberately
// simple and exact; they decide which inputs the servers understand. No state; any thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Argument name to text, ordered by byte-wise comparison of the names; answers are
// written in this order.
using SoapArguments = std::map<std::string, std::string>;
// Evented variable name to value text, ordered byte-wise; the event writer escapes the
// values.
using EventedVariables = std::map<std::string, std::string>;

// &, <, > and " become entity references; the apostrophe stays. What XML 1.0 cannot carry
// is never written: C0 control characters other than tab, LF and CR, and U+FFFE/U+FFFF, are
// dropped; a byte that is not part of valid UTF-8 becomes U+FFFD.
std::string xml_escape(std::string_view text);
// The same appended to out.
void append_xml_escaped(std::string& out, std::string_view text);

// Appends "<" + name + attributes + ">" + the escaped value + "</" + name + ">"; the name
// and the attributes text are written as they are.
void append_xml_element(std::string& out, std::string_view name, std::string_view value,
                        std::string_view attributes = {});

// Resolves the five predefined entities and decimal/hexadecimal character references in one
// pass. A reference to a code point XML 1.0 does not allow (0, other C0 controls than tab,
// LF and CR, surrogates, U+FFFE, U+FFFF, above U+10FFFF) yields U+FFFD, so the result never
// holds NUL and no invalid UTF-8 comes from a reference. Anything else is copied unchanged.
std::string xml_unescape(std::string_view text);

// Raw value of the first name="..." in the text (plain substring search); empty when absent.
std::string xml_attribute(std::string_view xml, std::string_view name);

// Raw inner text of the first element <name ...>...</name>; empty when absent or written
// as an empty-element tag. When attributes is given it receives the raw text between the
// name and the ">" of the start tag.
std::string xml_element_text(std::string_view xml, std::string_view name,
                             std::string* attributes = nullptr);

// Which start tags name an argument: only "<name>" (the renderer's rule), or also one with
// attributes after a blank, tab, CR or LF ("<name a=\"1\">"), where "<name a=\"1\"/>" and
// "<name />" give an empty value (the media server's rule; attributes are ignored).
enum class SoapTags { kPlain, kWithAttributes };

// The unprefixed elements of a SOAP body with their unescaped text, by a flat scan: the
// envelope is not parsed, prefixed and unclosed elements are passed over and the scan goes
// on inside them, a value's own elements are not read, a later value of a name wins.
SoapArguments soap_arguments(std::string_view body, SoapTags tags = SoapTags::kPlain);

// ---- The tree reader for whole documents from outside (web service answers) ----
// Forgiving by design: no namespaces (prefixes dropped), closing tag names not compared,
// a document that breaks off keeps what was read; it never reports an error.

// One element; it owns its children.
struct XmlNode {
  std::string name;                               // without its namespace prefix
  std::map<std::string, std::string> attributes;  // prefix dropped; a repeated name: the later value
  std::vector<std::unique_ptr<XmlNode>> childNodes;
  std::string text;  // character data directly inside, decoded runs and CDATA, whitespace kept

  // The first direct child of that name (compared byte for byte), or nullptr.
  const XmlNode* child(std::string_view childName) const;
  // That child's text; empty without such a child.
  std::string child_text(std::string_view childName) const;
  // Every direct child of that name, in document order.
  std::vector<const XmlNode*> children(std::string_view childName) const;
  // Appends every element below this one (not itself) of that name, in document order.
  void descendants(std::string_view childName, std::vector<const XmlNode*>& list) const;
  // The attribute's value; empty without it.
  std::string attribute(std::string_view attributeName) const;
};

// The root element of the document, or nullptr when no first element can be read. Elements
// nest at most 201 levels. The text need only live during the call.
std::unique_ptr<XmlNode> parse_xml(std::string_view document);

// "s:Body" gives "Body", "a:b:c" "b:c"; a name without ":" is returned unchanged.
std::string strip_xml_prefix(std::string_view name);

// The reader's entity decoding: a name of at most 9 bytes between "&" and ";" is
// looked at; the five predefined names and numeric references (decimal, or hexadecimal
// after "x"/"X"; the digits as far as they go) are decoded, and anything else is copied. A
// reference to no character (no digits or 0, a surrogate, above U+10FFFF) stays as written.
std::string decode_xml_entities(std::string_view text);
