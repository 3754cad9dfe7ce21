#include "lists/body_buffer.h"

#include <string>

#include <gtest/gtest.h>

#include "common/memory_budget.h"

namespace {

struct Case {
  const char* name;
  size_t firstPiece;  // libcurl's first piece can be short: the rest of a read after the headers
  size_t piece;       // then pieces of this size, up to the limit
};

// Filled up to the limit in the pieces a transfer hands over, a body never reserves more than
// the limit, whatever sizes its buffer went through; the piece that would pass the limit is
// refused and leaves the body as it was.
TEST(BodyBuffer, GrowsUpToItsLimitAndNeverReservesPastIt) {
  constexpr size_t kLimit = kInMemoryBodyBytes;
  constexpr Case kCases[] = {
      {"one byte, then reads of 16 KiB", 1, 16 * 1024},
      {"a short first read, then 16 KiB", 100, 16 * 1024},
      {"reads that do not divide the limit", 7000, 9999},
      {"single bytes", 1, 1},
      {"the whole limit at once", kLimit, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string body, expected;
    char fill = 'a';
    for (size_t size = c.firstPiece;; size = c.piece) {
      const std::string piece(size, fill);
      fill = fill == 'z' ? 'a' : static_cast<char>(fill + 1);
      if (expected.size() + size > kLimit) {
        EXPECT_FALSE(appendWithinLimit(body, piece, kLimit));
        break;
      }
      ASSERT_TRUE(appendWithinLimit(body, piece, kLimit));
      expected += piece;
      ASSERT_LE(body.capacity(), kLimit) << "after " << body.size() << " bytes";
    }
    EXPECT_TRUE(body == expected) << body.size() << " bytes, expected " << expected.size();
  }
}

}  // namespace
