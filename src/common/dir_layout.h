// How a directory of numbered files is laid out, told by the code that makes the directory to
// the code that packs and removes it, so that those can make its names in number or name order
// instead of listing and sorting the directory. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

// The files "1<suffix>" to "<count><suffix>", made in number order (a number may have no file),
// and lastName, one file more that is not numbered (none when empty). The views point at the
// describer's constants. The default describes a directory without numbered files.
struct DirLayout {
  std::string_view suffix;
  uint64_t count = 0;
  std::string_view lastName;

  // "<n><suffix>".
  std::string nameOf(uint64_t n) const;
  // n for a name "<n><suffix>" (decimal, no sign, no leading zero), whether or not n is up to
  // count; nothing for any other name.
  std::optional<uint64_t> numberOf(std::string_view name) const;

  // True when the byte-wise order of the names is the one forEachInNameOrder makes, with
  // lastName after them all: the suffix is empty or begins below '0' (as ".txt" does, so that
  // "1.txt" sorts before "10.txt"), and lastName is empty or begins above '9'.
  bool nameOrderIsKnown() const;

  // Calls visit(n) for n in [1, count] in byte-wise order of the names (1, 10, 100, 11, ...,
  // 2, ...), and stops at the first error it returns. REQUIRES: nameOrderIsKnown().
  template <class Visit>
  MaybeError forEachInNameOrder(Visit&& visit) const {
    // The order is the preorder of the decimal digit tree: go down while the number stays in
    // range, else on to the next sibling, climbing over finished levels.
    uint64_t n = 1;
    for (uint64_t i = 0; i < count; ++i) {
      if (auto err = visit(n)) return err;
      if (n <= count / 10) {
        n *= 10;
      } else {
        while (n % 10 == 9 || n + 1 > count) n /= 10;
        ++n;
      }
    }
    return std::nullopt;
  }
};
