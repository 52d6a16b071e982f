// The JSON string writer of the media server's status texts.
#include <gtest/gtest.h>

#include "common/text.h"

TEST(JsonQuote, EscapesQuotesBackslashesAndControlBytesOnly) {
  EXPECT_EQ(json_quote(""), "\"\"");
  EXPECT_EQ(json_quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(json_quote(std::string("\t\n\x1f\0", 4)), "\"\\u0009\\u000a\\u001f\\u0000\"");
  EXPECT_EQ(json_quote("\x7f caf\xc3\xa9 /"), "\"\x7f caf\xc3\xa9 /\"");
}
