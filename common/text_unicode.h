// UTF-8 <-> UTF-16, lower case and natural order, shared by the renderer and the media server.
// Our own tables, never the locale: the same text compares the same on every machine.
// No state; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// UTF-8 to UTF-16. Each maximal invalid subsequence (a stray continuation byte, a truncated
// sequence, an overlong form, a surrogate, anything above U+10FFFF) becomes one U+FFFD.
std::u16string utf8_to_wide(std::string_view utf8);
// UTF-16 to UTF-8; a valid surrogate pair becomes one four-byte character, a lone
// surrogate becomes U+FFFD.
std::string wide_to_utf8(std::u16string_view wide);
// A file name or path as Linux holds it (bytes, most often UTF-8) in UTF-16 and back,
// without loss: valid UTF-8 converts as utf8_to_wide does, and each byte that is not part
// of a valid sequence becomes a lone low surrogate U+DC80..U+DCFF, which wide_to_path turns
// back into that byte (and wide_to_utf8, for display, into U+FFFD). A lone surrogate that
// stands for no byte becomes U+FFFD's bytes.
std::u16string path_to_wide(std::string_view bytes);
std::string wide_to_path(std::u16string_view wide);
// The text with every maximal invalid subsequence replaced by U+FFFD; valid text comes back
// byte for byte.
std::string utf8_repaired(std::string_view bytes);
// ISO-8859-1 to UTF-8: each byte from 0x80 up becomes its two-byte form, the others
// (NUL included) pass unchanged.
std::string latin1_to_utf8(std::string_view bytes);
// Decimal digits of n as UTF-16.
std::u16string wide_decimal(uint64_t n);

// The simple lower-case mapping of one UTF-16 unit (the Unicode table for the BMP; units of
// surrogate pairs pass unchanged).
char16_t lower_unit(char16_t unit);
// True for a letter or a decimal digit of the BMP (a fixed Unicode table, not the locale);
// surrogate units are neither.
bool is_alnum_unit(char16_t unit);
// The text lower-cased unit by unit (one unit to one unit, so lengths stay).
std::u16string lower_wide(std::u16string_view text);
// A UTF-8 text lower-cased through its UTF-16 form (invalid sequences become U+FFFD).
std::string lower_text(std::string_view text);

// Natural order of two texts: runs of ASCII digits compare by their value (leading zeros
// do not count), everything else unit by unit after lower-casing. Negative, 0 or positive.
int natural_compare(std::u16string_view a, std::u16string_view b);
// The same over UTF-8 texts, compared through their UTF-16 form.
int natural_compare(std::string_view a, std::string_view b);
