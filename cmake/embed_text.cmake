# Turns a text file into a C++ source that holds its bytes, with every line ended by CR LF:
#   cmake -DINPUT=<file> -DOUTPUT=<source> -DNAME=<function name> -P embed_text.cmake
# The source defines std::string_view NAME() returning the bytes.
file(READ "${INPUT}" text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${OUTPUT}.crlf" "${text}")
file(READ "${OUTPUT}.crlf" hex HEX)
file(REMOVE "${OUTPUT}.crlf")
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUTPUT}" "// Generated from ${INPUT}; do not edit.\n#include <string_view>\n"
  "namespace { const unsigned char kBytes[] = {${bytes}0x00}; }\n"
  "std::string_view ${NAME}() { return {reinterpret_cast<const char*>(kBytes), ${size}}; }\n")
