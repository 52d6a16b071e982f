// The update client's JSON reader and string writer: one table of texts and what they
// parse to, the depth limit, the lookups' defaults and the writer's escapes.
#include "update/json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Json, ParseTable) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"{\"a\":1} ", true},     {"{\"a\":1} x", false}, {"", false},        {"[]", true},
      {"{}", true},             {"[ ]", true},          {"{ }", true},      {"[1,]", false},
      {"{\"a\":1,}", false},    {"{a:1}", false},       {"truex", false},   {"[truex]", false},
      {"\"\\q\"", false},       {"\"\\u12\"", false},   {"\"\\ud83d\\u0041\"", false},
      {"\"abc", false},         {"\"\\", false},        {"-", true},        {"+3", true},
      {"1e5e5", true},          {"[1 2]", false},       {"{\"a\" 1}", false}, {"nul", false},
  };
  for (const Case& c : cases) {
    JsonValue v;
    EXPECT_EQ(json_parse(c.text, &v), c.ok) << c.text;
  }
}

TEST(Json, ValuesStringsAndNumbers) {
  JsonValue v;
  ASSERT_TRUE(json_parse("\"\\ud83d\\ude00\"", &v));
  EXPECT_EQ(v.text, "\xF0\x9F\x98\x80");
  ASSERT_TRUE(json_parse("\"\\ud83dx\"", &v));
  EXPECT_EQ(v.text, "\xED\xA0\xBDx");  // a lone surrogate as three bytes
  ASSERT_TRUE(json_parse("\"a\nb\xFF\"", &v));  // raw line feed and invalid UTF-8 kept
  EXPECT_EQ(v.text, "a\nb\xFF");
  ASSERT_TRUE(json_parse("\"\\\"\\/\\\\\\b\\f\\n\\r\\t\\u00e9\"", &v));
  EXPECT_EQ(v.text, "\"/\\\b\f\n\r\t\xC3\xA9");
  const std::pair<const char*, double> numbers[] = {{"-", 0}, {"1e5e5", 100000}, {".5", 0.5}, {"+3", 3}, {"-2.5E1", -25}};
  for (const auto& [text, value] : numbers) {
    ASSERT_TRUE(json_parse(text, &v)) << text;
    EXPECT_EQ(v.kind, JsonValue::kNumber);
    EXPECT_DOUBLE_EQ(v.number, value) << text;
  }
}

TEST(Json, DepthLimit) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  JsonValue v;
  EXPECT_TRUE(json_parse(nested(33), &v));   // the innermost array at depth 32
  EXPECT_FALSE(json_parse(nested(34), &v));  // one more level
  EXPECT_FALSE(json_parse(std::string(100000, '['), &v));  // no deep recursion either
}

TEST(Json, LookupsAndDefaults) {
  JsonValue v;
  ASSERT_TRUE(json_parse("{\"a\":1,\"a\":2,\"s\":\"x\",\"b\":true}", &v));
  EXPECT_EQ(v.members.size(), 4u);
  EXPECT_EQ(json_number(v, "a", 0), 1);
  EXPECT_EQ(json_number(v, "s", 7), 7);
  EXPECT_EQ(json_string(v, "a"), "");
  EXPECT_EQ(json_string(v, "s"), "x");
  EXPECT_TRUE(json_bool(v, "b", false));
  EXPECT_TRUE(json_bool(v, "missing", true));
  EXPECT_EQ(json_member(v, "A"), nullptr);  // case matters
  JsonValue arr;
  ASSERT_TRUE(json_parse("[1]", &arr));
  EXPECT_EQ(json_member(arr, "a"), nullptr);
}

TEST(Json, StringLiteral) {
  EXPECT_EQ(json_string_literal(std::string("\b\n\"")), "\"\\u0008\\n\\\"\"");
  EXPECT_EQ(json_string_literal("\xC3\xA9\x7F"), "\"\xC3\xA9\x7F\"");
  EXPECT_EQ(json_string_literal(""), "\"\"");
  EXPECT_EQ(json_string_literal(std::string("\t\r\\\x01", 4)), "\"\\t\\r\\\\\\u0001\"");
}

}  // namespace
