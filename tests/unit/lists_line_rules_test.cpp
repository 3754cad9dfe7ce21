#include "lists/line_rules.h"

#include <gtest/gtest.h>

namespace {

struct LineCase {
  std::string_view line;
  bool skipped;
};

constexpr LineCase kLines[] = {
    {"", true},
    {" \t \r", true},
    {"\xc2\xa0\xe3\x80\x80\xe2\x80\xa8 ", true},  // no-break, ideographic and line separator spaces
    {"\xc2", false},                                  // not UTF-8, so not white space
    {" \xe2\x80\x8b ", false},                       // zero-width space has no White_Space property
    {"HTTP://EXAMPLE.COM/Report.PDF", true},
    {"http://pdfs.example.org/page", true},
    {"http://example.com/?type=pDf", true},
    {"http://example.com/p-d-f", false},
    {"http://example.com/a", false},
    {" http://example.com/a ", false},
};

TEST(IsSkippedLine, BlankAndPdfLines) {
  for (const auto& c : kLines) {
    EXPECT_EQ(isSkippedLine(c.line), c.skipped) << ::testing::PrintToString(std::string(c.line));
  }
}

}  // namespace
