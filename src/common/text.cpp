/*
 * Two kinds of helper work here on raw bytes, without the locale. The escaping functions step
 * through text with decodeUtf8, whose length of 0 marks a broken byte; they then advance by one
 * byte, so any input is consumed to its end. The others map single bytes through arithmetic or
 * fixed tables, and the case-blind comparisons fold both sides with toLowerAscii as they go.
 */
#include "common/text.h"

#include <algorithm>
#include <cstdint>

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

void appendHexEscape(std::string& out, unsigned char byte) {
  out += "\\x";
  out += kLowerHex[byte >> 4];
  out += kLowerHex[byte & 0xf];
}

bool isControlByte(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

size_t decodeUtf8(std::string_view s, size_t i, char32_t& c) {
  auto lead = static_cast<unsigned char>(s[i]);
  size_t len;
  // The smallest value that needs this length; a smaller result is an overlong form. The bytes C0
  // 80 decode to 0, below 0x80, and are refused.
  char32_t min;
  if (lead < 0x80) {
    c = lead;
    return 1;
  } else if ((lead & 0xe0) == 0xc0) {
    len = 2, c = lead & 0x1f, min = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    len = 3, c = lead & 0x0f, min = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    len = 4, c = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Written as a subtraction because i is below s.size(), so it cannot wrap.
  if (len > s.size() - i) return 0;
  for (size_t k = 1; k < len; ++k) {
    auto next = static_cast<unsigned char>(s[i + k]);
    if ((next & 0xc0) != 0x80) return 0;
    // Each following byte adds six bits: C3 A9 starts as 3 and becomes 0xE9. c may hold a partial
    // value when 0 is returned.
    c = (c << 6) | (next & 0x3f);
  }
  if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return 0;
  return len;
}

bool isUnicodeWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    char32_t c = 0;
    size_t len = decodeUtf8(s, i, c);
    // Only a one-byte character may match a case below; longer ones and broken bytes are switched
    // as 0 and reach the default.
    switch (len == 1 ? b : 0) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (len == 0 || (len == 1 && isControlByte(b))) {
          appendHexEscape(out, b);
          len = 1;
        } else if (c >= 0x80 && c < 0xa0) {
          // C1 controls: some terminals act on them as on ESC sequences.
          out += "\\u00";
          // c is 0x80 to 0x9f here, so two digits are enough: U+0085 ends in 85.
          out += kLowerHex[c >> 4];
          out += kLowerHex[c & 0xf];
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += std::max<size_t>(len, 1);
  }
  out += '"';
  return out;
}

std::string escapeControlBytes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    char32_t c = 0;
    size_t len = decodeUtf8(s, i, c);
    bool control;
    if (len == 0) {
      // Not UTF-8: a lone byte that an 8-bit terminal reads as a C1 control.
      control = b >= 0x80 && b < 0xa0;
      len = 1;
    } else {
      control = (len == 1 && isControlByte(b) && b != '\t') || (c >= 0x80 && c < 0xa0);
    }
    if (control) {
      // Escapes byte by byte, so U+0085, stored as C2 85, becomes \xc2\x85.
      for (size_t k = i; k < i + len; ++k) appendHexEscape(out, static_cast<unsigned char>(s[k]));
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendPercentEscape(std::string& out, unsigned char byte) {
  out += '%';
  out += kUpperHex[byte >> 4];
  out += kUpperHex[byte & 0xf];
}

std::string base64Encode(std::string_view bytes) {
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t group = 0;
    for (size_t k = 0; k < 3; ++k) {
      // Missing bytes of the last group count as zero, which keeps the shifts below the same for
      // every group.
      group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    }
    for (size_t k = 0; k < 4; ++k) {
      // n bytes fill n + 1 output characters and the rest is padding: the single byte "M" (0x4d)
      // gives the values 19 and 16, hence "TQ==".
      out += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 0x3f] : '=';
    }
  }
  return out;
}

char toLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = toLowerAscii(c);
  return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many bytes of b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return toLowerAscii(x) == toLowerAscii(y); });
}

bool containsIgnoringCase(std::string_view haystack, std::string_view needle) {
  auto hit = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                         [](char x, char y) { return toLowerAscii(x) == toLowerAscii(y); });
  // In an empty haystack the search returns the end even for an empty needle, so that match needs
  // its own test.
  return hit != haystack.end() || needle.empty();
}
