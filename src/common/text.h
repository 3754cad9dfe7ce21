// Byte-level text helpers shared by the parsers and the writers of console lines and log
// entries: UTF-8 decoding, Unicode white space, quoting, hex and Base64, ASCII case folding.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Decodes the UTF-8 character at s[i] (i < s.size()) into c. Returns its length in bytes, or 0
// when the bytes there are not well-formed UTF-8 (overlong forms, surrogates, past U+10FFFF,
// a sequence cut off by the end of s).
size_t decodeUtf8(std::string_view s, size_t i, char32_t& c);

// True for the characters with the Unicode property White_Space.
bool isUnicodeWhiteSpace(char32_t c);

// s in double quotes with backslash escapes: \" \\ \a \b \f \n \r \t \v, \xHH for any other
// ASCII control byte, DEL and every byte that is not part of well-formed UTF-8, \u00HH for
// the C1 controls; everything else as it is. What an error message shows of a user's text.
std::string quoted(std::string_view s);

// s with each control written as \xHH (lower-case hex) per byte: a byte below 0x20 but tab,
// 0x7f, a C1 control U+0080..U+009F (its two UTF-8 bytes), and a byte 0x80..0x9f that is not
// part of well-formed UTF-8; all other bytes as they are. What keeps a console line or log
// entry from steering a terminal.
std::string escapeControlBytes(std::string_view s);

// The value of a hexadecimal digit of either case, or -1.
int hexDigitValue(char c);
inline bool isHexDigit(char c) { return hexDigitValue(c) >= 0; }

// Appends "%HH" with upper-case hex, as URLs escape a byte.
void appendPercentEscape(std::string& out, unsigned char byte);

// Standard Base64 with padding.
std::string base64Encode(std::string_view bytes);

// ASCII letters folded to lower case; every other byte unchanged.
char toLowerAscii(char c);
std::string toLowerAscii(std::string_view s);

// Comparison and search with ASCII letters folded; other bytes must match exactly.
bool equalsIgnoringCase(std::string_view a, std::string_view b);
bool containsIgnoringCase(std::string_view haystack, std::string_view needle);
