// The update client's small JSON reader and its string writer. The reader parses a text
// held whole in memory in one pass (recursive descent, at most 32 levels below the top
// value) and says only whether it parsed; lookups give the caller's default for a member
// that is missing or of another kind. Any thread; no state.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct JsonMember;

struct JsonValue {
  enum Kind : int { kNull = 0, kBool = 1, kNumber = 2, kString = 3, kArray = 4, kObject = 5 };
  int kind = kNull;
  bool boolean = false;
  double number = 0.0;
  std::string text;
  std::vector<JsonValue> elements;
  std::vector<JsonMember> members;  // document order, repeats kept
};

struct JsonMember {
  std::string first;  // the name
  JsonValue second;
};

// Resets out and parses one value; true only when it parsed and only blanks follow.
bool json_parse(std::string_view text, JsonValue* out);
// The first member of that name (byte for byte); nullptr when value is no object or has none.
const JsonValue* json_member(const JsonValue& value, std::string_view name);
bool json_bool(const JsonValue& value, std::string_view name, bool fallback);
double json_number(const JsonValue& value, std::string_view name, double fallback);
// The member's text when it is a string, else empty.
std::string json_string(const JsonValue& value, std::string_view name);
// text as a JSON string literal with its quotes; bytes from 0x20 up pass unchanged.
std::string json_string_literal(std::string_view text);
