/*
 * Checks the text helpers, mostly by running tables of input and expected output through them:
 * UTF-8 decoding, white space, two ways of escaping text, hex digits, percent escapes, Base64 and
 * ASCII-only case folding. The tests share no mutable state and can run in any order. Inputs that
 * hold a NUL are given as a string_view with an explicit length, since the NUL would otherwise end
 * them early.
 */
#include "common/text.h"

#include <cctype>
#include <string>

#include <gtest/gtest.h>

namespace {

struct Utf8Case {
  std::string_view bytes;
  size_t length;  // 0: not well-formed
  char32_t code;
};

constexpr Utf8Case kUtf8[] = {
    {"a", 1, U'a'},
    {"\xc3\xa9", 2, U'\u00e9'},
    {"\xe3\x80\x80", 3, U'\u3000'},
    {"\xf0\x9f\x98\x80", 4, U'\U0001f600'},
    {"\xf4\x8f\xbf\xbf", 4, U'\U0010ffff'},
    {"\xc0\x80", 0, 0},              // overlong NUL
    {"\xc1\xbf", 0, 0},              // overlong
    {"\xe0\x9f\xbf", 0, 0},          // overlong
    {"\xf0\x8f\xbf\xbf", 0, 0},      // overlong
    {"\xed\xa0\x80", 0, 0},          // surrogate
    {"\xf4\x90\x80\x80", 0, 0},      // past U+10FFFF
    {"\xf5\x80\x80\x80", 0, 0},
    {"\x80", 0, 0},                  // continuation byte first
    {"\xe3\x80", 0, 0},              // cut off by the end
    {"\xe3\x80z", 0, 0},             // cut off by another character
};

TEST(DecodeUtf8, AcceptsOnlyWellFormedSequences) {
  for (const auto& c : kUtf8) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.bytes)));
    char32_t got = 0;
    EXPECT_EQ(decodeUtf8(c.bytes, 0, got), c.length);
    // The code point is compared only on success; what decodeUtf8 leaves in got after returning 0
    // is not pinned down.
    if (c.length > 0) {
      EXPECT_EQ(got, c.code);
    }
  }
  // Decoding starts where it is told and looks no further than the end.
  char32_t got = 0;
  std::string_view text = "x\xc3\xa9";
  EXPECT_EQ(decodeUtf8(text, 1, got), 2u);
  EXPECT_EQ(got, U'\u00e9');
  // The shortened view ends after 0xc3. Its continuation byte 0xa9 is still in memory but must not
  // be read as part of the text.
  EXPECT_EQ(decodeUtf8(text.substr(0, 2), 1, got), 0u);
}

TEST(IsUnicodeWhiteSpace, MatchesTheProperty) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680', U'\u2000',
                     U'\u200a', U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'}) {
    EXPECT_TRUE(isUnicodeWhiteSpace(c)) << static_cast<uint32_t>(c);
  }
  // U+200B, U+180E, U+2060 and U+FEFF are invisible but lack the White_Space property; 0x08 and
  // 0x0e lie just outside the run from tab to carriage return.
  for (char32_t c : {U'\0', U'\x08', U'\x0e', U'\x1f', U'a', U'\u200b', U'\u180e', U'\ufeff', U'\u2060'}) {
    EXPECT_FALSE(isUnicodeWhiteSpace(c)) << static_cast<uint32_t>(c);
  }
}

const std::pair<std::string_view, std::string_view> kQuoted[] = {
    {"", R"("")"},
    {"plain text", R"("plain text")"},
    {"a\"b\\c", R"("a\"b\\c")"},
    {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
    {std::string_view("\0\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
    {"\xc3\xa9t\xc3\xa9 \xe3\x80\x80", "\"\xc3\xa9t\xc3\xa9 \xe3\x80\x80\""},
    {"\xff\xc3", R"("\xff\xc3")"},
    {"%a\xc3", R"("%a\xc3")"},
    {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
    {"\xc2\x85\xc2\x9b", R"("\u0085\u009b")"},
    {"\xc2\xa0", "\"\xc2\xa0\""},
};

TEST(Quoted, EscapesWhatWouldNotShow) {
  for (const auto& [text, want] : kQuoted) {
    EXPECT_EQ(quoted(text), want) << ::testing::PrintToString(std::string(text));
  }
}

// Backslashes stay, so the result cannot be turned back: the typed text \x1b and the escaped byte
// 0x1b look alike. "\x7f" "ELF" is split because the hex escape would take the E as another digit.
const std::pair<std::string_view, std::string_view> kEscaped[] = {
    {"http://example.com/a", "http://example.com/a"},
    {"tab\tstays", "tab\tstays"},
    {"\x1b]0;title\x07", R"(\x1b]0;title\x07)"},
    {"line\nfeed\r", R"(line\x0afeed\x0d)"},
    {std::string_view("nul\0del\x7f", 8), R"(nul\x00del\x7f)"},
    {"\x7f" "ELF\x02\x01", R"(\x7fELF\x02\x01)"},
    // Only controls: backslashes, quotes, UTF-8 (continuation bytes 0x80..0x9f included) and
    // other high bytes stay.
    {"a\\x1b \"\xc3\xa9\xc3\x80\xe2\x80\x9c\" \xff\xc2\xa0", "a\\x1b \"\xc3\xa9\xc3\x80\xe2\x80\x9c\" \xff\xc2\xa0"},
    // C1 controls: as UTF-8 characters (both bytes escaped), and as raw bytes of text that is
    // not UTF-8, a lone one, one after a cut-off sequence and one in Windows-1252 text.
    {"a\xc2\x85" "b\xc2\x9b" "c\xc2\x80", R"(a\xc2\x85b\xc2\x9bc\xc2\x80)"},
    {"\x9b" "31m \xe2\x80 x\x85\xe9", "\\x9b31m \xe2\\x80 x\\x85\xe9"},
};

TEST(EscapeControlBytes, WritesControlBytesAsHex) {
  for (const auto& [text, want] : kEscaped) {
    EXPECT_EQ(escapeControlBytes(text), want) << ::testing::PrintToString(std::string(text));
  }
}

TEST(HexDigits, ValueOfEveryByte) {
  for (int b = 0; b < 256; ++b) {
    // Where char is signed, c is negative from 128 up, so the loop also covers negative arguments.
    // isxdigit gets the int b, which stays in the unsigned char range it requires.
    char c = static_cast<char>(b);
    int want = std::isxdigit(b) ? std::stoi(std::string(1, c), nullptr, 16) : -1;
    EXPECT_EQ(hexDigitValue(c), want) << b;
    EXPECT_EQ(isHexDigit(c), want >= 0) << b;
  }
}

TEST(HexDigits, PercentEscapeIsUpperCase) {
  std::string out = "x";
  for (unsigned char b : {0x00, 0x20, 0x9f, 0xff}) appendPercentEscape(out, b);
  EXPECT_EQ(out, "x%00%20%9F%FF");
}

TEST(Base64Encode, MatchesTheStandardVectors) {
  // The bytes ff fe fd split into the 6-bit values 63, 63, 59 and 61, which gives "//79" and shows
  // that high bytes count as unsigned.
  const std::pair<std::string_view, std::string_view> kVectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"}, {std::string_view("\0", 1), "AA=="},
  };
  for (const auto& [bytes, want] : kVectors) EXPECT_EQ(base64Encode(bytes), want) << bytes;
}

TEST(CaseFolding, FoldsOnlyAsciiLetters) {
  // '@' and '[' border A to Z, and '`' and '{' border a to z, so a range one too wide would change
  // them.
  EXPECT_EQ(toLowerAscii("Content-Encoding: GZIP \xc3\x89@[`{"), "content-encoding: gzip \xc3\x89@[`{");
  EXPECT_TRUE(equalsIgnoringCase("Location", "lOCATION"));
  EXPECT_TRUE(equalsIgnoringCase("", ""));
  EXPECT_FALSE(equalsIgnoringCase("location", "locations"));
  // Bytes that differ only in bit 0x20 but are not letters stay different.
  EXPECT_FALSE(equalsIgnoringCase("@[\\]^", "`{|}~"));
  // The second bytes, 0xa9 and 0x89, differ only in bit 0x20, yet accented letters do not fold.
  EXPECT_FALSE(equalsIgnoringCase("\xc3\xa9", "\xc3\x89"));
}

TEST(CaseFolding, ContainsIgnoringCase) {
  EXPECT_TRUE(containsIgnoringCase("HTTP://EXAMPLE.COM/Report.PDF", "pdf"));
  EXPECT_TRUE(containsIgnoringCase("pDf", "pdf"));
  EXPECT_TRUE(containsIgnoringCase("anything", ""));
  EXPECT_FALSE(containsIgnoringCase("pd", "pdf"));
  EXPECT_FALSE(containsIgnoringCase("p d f", "pdf"));
}

}  // namespace
