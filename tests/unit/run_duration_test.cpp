/*
 * Checks formatDuration against a table of signed nanosecond counts and the exact text expected
 * for them. The rows sit on and just below the steps between units, and at both ends of int64_t,
 * where a rounding or overflow mistake would show.
 */
#include "run/duration.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace {

using std::chrono::nanoseconds;

struct Case {
  int64_t ns;
  const char* text;
};

constexpr int64_t kUs = 1000, kMs = 1000 * kUs, kS = 1000 * kMs, kMin = 60 * kS, kH = 60 * kMin;

// At kMin - 1 the value is 59999999999 ns, so it stays in seconds with nine decimals instead of
// rounding up to a minute. The minimum ends in 8 where the maximum ends in 7, since its magnitude
// does not fit in int64_t.
constexpr Case kCases[] = {
    {0, "0s"},
    {1, "1ns"},
    {999, "999ns"},
    {kUs, "1\u00b5s"},
    {1500, "1.5\u00b5s"},
    {1001, "1.001\u00b5s"},
    {999999, "999.999\u00b5s"},
    {kMs, "1ms"},
    {1200 * kUs, "1.2ms"},
    {250 * kMs, "250ms"},
    {1234567, "1.234567ms"},
    {kS - 1, "999.999999ms"},
    {kS, "1s"},
    {12040 * kMs, "12.04s"},
    {kS + 1, "1.000000001s"},
    {kMin - 1, "59.999999999s"},
    {kMin, "1m0s"},
    {3 * kMin + 20 * kS, "3m20s"},
    {kH, "1h0m0s"},
    {2 * kH + 5 * kS, "2h0m5s"},
    {kH + kMin + 1500 * kMs, "1h1m1.5s"},
    {100 * kH + 59 * kMin, "100h59m0s"},
    {-1500 * kMs, "-1.5s"},
    {-1, "-1ns"},
    {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
    {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
};

TEST(FormatDuration, Table) {
  for (const Case& c : kCases) {
    EXPECT_EQ(formatDuration(nanoseconds(c.ns)), c.text) << c.ns << "ns";
  }
}

}  // namespace
