// A directory's numbered names: read back from a name, and made in byte-wise order.
#include "common/dir_layout.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The count of 0 plays no part in reading names: numberOf still gives 1000 for "1000.html", so a
// number past the count is read like any other.
constexpr DirLayout kPages{.suffix = ".html", .count = 0, .lastName = "index.txt"};

TEST(DirLayout, NumberOfReadsOnlyNamesOfTheNumberedForm) {
  struct Case {
    const char* name;
    std::optional<uint64_t> number;
  };
  // A readable number has at most 19 digits, with no leading zero and no sign. Nineteen nines stay
  // below the uint64_t maximum of 18446744073709551615, so the length limit alone rules out
  // overflow.
  const Case kCases[] = {
      {"1.html", 1},
      {"1000.html", 1000},
      {"9999999999999999999.html", 9999999999999999999u},
      {"0.html", std::nullopt},
      {"01.html", std::nullopt},
      {"+1.html", std::nullopt},
      {"1a.html", std::nullopt},
      {".html", std::nullopt},
      {"1.htm", std::nullopt},
      {"1.html.html", std::nullopt},
      {"index.txt", std::nullopt},
      {"10000000000000000000.html", std::nullopt},  // 20 digits: may not fit
  };
  for (const auto& c : kCases) EXPECT_EQ(kPages.numberOf(c.name), c.number) << c.name;
  EXPECT_EQ(kPages.numberOf(kPages.nameOf(4711)), 4711u);
}

TEST(DirLayout, NumbersComeInTheByteWiseOrderOfTheirNames) {
  for (std::string_view suffix : {".html", ""}) {
    // The counts lie on and around powers of ten, where longer numbers begin. For 11 the order is
    // 1, 10, 11, 2 and so on to 9; for 0 both vectors stay empty.
    for (uint64_t count : {0, 1, 9, 10, 11, 99, 100, 101, 123, 1000, 1234}) {
      DirLayout layout{.suffix = suffix, .count = count, .lastName = "index.txt"};
      ASSERT_TRUE(layout.nameOrderIsKnown());
      std::vector<std::string> sorted;
      for (uint64_t n = 1; n <= count; n++) sorted.push_back(layout.nameOf(n));
      // std::string compares its chars as unsigned bytes, which makes this sort the reference
      // order.
      std::sort(sorted.begin(), sorted.end());
      std::vector<std::string> made;
      EXPECT_FALSE(layout.forEachInNameOrder([&](uint64_t n) -> MaybeError {
        made.push_back(layout.nameOf(n));
        return std::nullopt;
      }));
      EXPECT_EQ(made, sorted) << "suffix \"" << suffix << "\", count " << count;
    }
  }
  // The first error stops the walk.
  int visited = 0;
  auto err = DirLayout{.suffix = ".html", .count = 50}.forEachInNameOrder([&](uint64_t n) -> MaybeError {
    ++visited;
    if (n == 11) return Error{"stop"};
    return std::nullopt;
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(visited, 3);  // 1, 10, 11
}

TEST(DirLayout, NameOrderIsKnownOnlyWhereNumbersSortAsTheirDigits) {
  struct Case {
    const char* suffix;
    const char* lastName;
    bool known;
  };
  // '.' (0x2e) is below '0' (0x30), so "1.html" sorts before "10.html" just as "1" sorts before
  // "10"; '_' (0x5f) is above the digits and reverses the pair. A count of 12 is enough to contain
  // it.
  constexpr Case kCases[] = {
      {".html", "index.txt", true},
      {"", "", true},
      {"_p", "index.txt", false},  // "10_p" sorts before "1_p"
      {".html", "0.txt", false},   // sorts among the numbered names
      {".html", "~last", true},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ((DirLayout{.suffix = c.suffix, .count = 12, .lastName = c.lastName}.nameOrderIsKnown()), c.known)
        << c.suffix << " " << c.lastName;
  }
}

}  // namespace
