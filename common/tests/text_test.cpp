// format_text bounds and the "file:" address rules.
#include "common/text.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(FormatText, BoundsAndReturnValues) {
  struct Case {
    const char* text;
    int expected;
    bool terminated;
  } cases[] = {
      {"abc", 3, true},
      {"abcd", 4, false},
      {"abcde", -1, false},
      {"", 0, true},
  };
  for (const Case& c : cases) {
    char buf[8];
    std::memset(buf, 'X', sizeof buf);
    EXPECT_EQ(format_text(buf, 4, "%s", c.text), c.expected) << c.text;
    const size_t stored = std::min<size_t>(std::strlen(c.text), 4);
    EXPECT_EQ(std::string(buf, stored), std::string(c.text).substr(0, stored));
    EXPECT_EQ(buf[stored] == '\0', c.terminated) << c.text;
  }
}

TEST(FormatText, PercentInArgumentIsLiteral) {
  char buf[32];
  EXPECT_EQ(format_text(buf, sizeof buf - 1, "%s", "100%s"), 5);
  EXPECT_STREQ(buf, "100%s");
}

TEST(FileUrl, Conversions) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view url;
    std::optional<std::string> path;
  } cases[] = {
      {"file:///home/a%20b.flac", "/home/a b.flac"},
      {"file:///Music/a%20b.flac?x#y", "/Music/a b.flac"},
      {"file://localhost/x", "/x"},
      {"FILE://LOCALHOST/x", "/x"},
      {"file:/x.wav", "/x.wav"},
      {"file:///a%2Fb", "/a/b"},
      {"file:///a%zz", "/a%zz"},
      {"file:///a%4", "/a%4"},
      {"file:///caf%C3%A9.flac", "/caf\xC3\xA9.flac"},
      {"file:///a%00b", std::nullopt},
      {"file:///a\0b.flac"sv, std::nullopt},  // a raw NUL as well
      {"file:///a?\0"sv, "/a"},              // after the path it is not read
      {"file:///a%FFb", std::nullopt},          // not UTF-8
      {"file:///a%C0%AFb", std::nullopt},       // overlong "/"
      {"file:///a%ED%A0%80", std::nullopt},     // surrogate
      {"file://nas/share/x.dsf", std::nullopt},  // remote host
      {"file:x", std::nullopt},
      {"file:", std::nullopt},
      {"http://host/x", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(file_url_to_path(c.url), c.path) << c.url;
}

TEST(FileUrl, IsFileUrl) {
  EXPECT_TRUE(is_file_url("File:abc"));
  EXPECT_FALSE(is_file_url("fil"));
  EXPECT_FALSE(is_file_url("http://x"));
}
