/*
 * Looks for a character that is not white space, then for "pdf".
 */
#include "lists/line_rules.h"

#include "common/text.h"

namespace {

bool isBlank(std::string_view line) {
  for (size_t i = 0; i < line.size();) {
    char32_t c;
    size_t len = decodeUtf8(line, i, c);
    // Without the zero test, i would not advance and the loop would never end.
    if (len == 0 || !isUnicodeWhiteSpace(c)) return false;
    i += len;
  }
  return true;
}

}  // namespace

bool isSkippedLine(std::string_view line) { return isBlank(line) || containsIgnoringCase(line, "pdf"); }
