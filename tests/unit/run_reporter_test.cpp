// Each report is one log entry and moves one counter once; a list's failure and a timeout also
// say so on standard output.
#include "run/reporter.h"

#include <cstdint>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

struct Case {
  const char* what;
  // The lambdas in the table capture nothing, so they convert to plain function pointers.
  void (*report)(Reporter&);
  const char* entry;  // the log entry's message
  // Exact totals after a single report, not increments: a timeout gives 0 and 1, leaving the error
  // count alone.
  uint64_t errors, timeouts;
  const char* printed;  // standard output
};

const Case kCases[] = {
    {"an error", [](Reporter& r) { r.reportError("GET http://h/a: refused"); }, "GET http://h/a: refused", 1, 0, ""},
    {"a list failure", [](Reporter& r) { r.reportListFailure("interrupted: a.txt"); }, "interrupted: a.txt", 1, 0,
     "interrupted: a.txt\n"},
    {"a timeout", [](Reporter& r) { r.reportTimeout("http://u:xxxxx@h/a"); }, "timed out: http://u:xxxxx@h/a", 0, 1,
     "Aborting http://u:xxxxx@h/a\n"},
};

TEST(Reporter, EachReportIsOneEntryOneCountAndItsLine) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // The log and the counters are new for each case, so an entry from an earlier case cannot
    // satisfy the checks.
    TempDir dir;
    Result<ErrorLog> log = ErrorLog::open(dir.file(kLogFileName));
    ASSERT_TRUE(log) << log.error().text;
    RunCounters counters;
    ::testing::internal::CaptureStdout();
    Reporter reporter(*log, counters);
    c.report(reporter);
    // Capture ends before the next ASSERT, which could otherwise return with standard output still
    // redirected.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);

    std::smatch m;
    std::string logText = readFile(dir.file(kLogFileName));
    // regex_match must cover the whole text and the group excludes newlines, so a second entry
    // would fail here.
    ASSERT_TRUE(std::regex_match(logText, m, std::regex(R"(ERROR: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d ([^\n]*)\n)")))
        << logText;
    EXPECT_EQ(m[1], c.entry);
    EXPECT_EQ(counters.totalErrs, c.errors);
    EXPECT_EQ(counters.timeouts, c.timeouts);
    EXPECT_EQ(counters.total, 0u);
  }
}

}  // namespace
