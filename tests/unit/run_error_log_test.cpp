/*
 * Exercises the error log through real files in a temporary directory: entries go in by logError,
 * and the tests read the file back and match its lines against one pattern. Failed writes can't be
 * seen in the file, so they are checked through losses(). Some tests change process-wide state
 * (umask, file size limit, signal handler, time zone) and put it back before they end.
 */
#include "run/error_log.h"

#include <csignal>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

// Group 1 is the entry's text after the stamp. regex_match must cover the whole line, so a
// fragment before or after an entry fails.
const std::regex kEntry(R"(ERROR: \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))");

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class ErrorLogTest : public ::testing::Test {
 protected:
  ErrorLog openLog() {
    Result<ErrorLog> log = ErrorLog::open(path_);
    if (!log) ADD_FAILURE() << log.error().text;
    return std::move(*log);
  }

  TempDir dir_;
  std::string path_ = dir_.file(kLogFileName);
};

TEST_F(ErrorLogTest, EntryIsOneStampedLine) {
  ErrorLog log = openLog();
  log.logError("get http://example.com/a: connection refused");
  // Control bytes come out as \x and two hex digits, while the tab stays and the final newline is
  // dropped rather than escaped.
  log.logError("two\nlines\x1b[2J\x7f\tend\n");
  std::string text = readFile(path_);
  ASSERT_EQ(text.back(), '\n');
  std::vector<std::string> got = lines(text);
  ASSERT_EQ(got.size(), 2u) << text;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(got[0], m, kEntry)) << got[0];
  EXPECT_EQ(m[1], "get http://example.com/a: connection refused");
  ASSERT_TRUE(std::regex_match(got[1], m, kEntry)) << got[1];
  EXPECT_EQ(m[1], "two\\x0alines\\x1b[2J\\x7f\tend");
}

TEST_F(ErrorLogTest, CreatesWithMode0666BeforeUmask) {
  mode_t old = umask(0);
  { ErrorLog log = openLog(); }
  // Restored before the first assertion, since a failing ASSERT returns at once and would leave
  // the umask at 0 for later tests.
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(ErrorLogTest, AppendsToExistingLogAcrossRuns) {
  writeFile(path_, "ERROR: 2020/01/02 03:04:05 earlier run\n");
  { openLog().logError("second run"); }
  { openLog().logError("third run"); }
  std::vector<std::string> got = lines(readFile(path_));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "ERROR: 2020/01/02 03:04:05 earlier run");
  EXPECT_TRUE(std::regex_match(got[1], kEntry) && got[1].ends_with(" second run")) << got[1];
  EXPECT_TRUE(std::regex_match(got[2], kEntry) && got[2].ends_with(" third run")) << got[2];
}

TEST_F(ErrorLogTest, OpenFailureNamesPath) {
  std::string missing = dir_.file("no/such/dir/pagetrove.log");
  Result<ErrorLog> log = ErrorLog::open(missing);
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().text, "open " + missing + ": No such file or directory");
}

TEST_F(ErrorLogTest, ConcurrentEntriesStayWhole) {
  constexpr int kPerThread = 2000;
  // One letter per thread: a line mixing both could still match kEntry but would equal neither
  // string, so a count would fall short.
  const std::string a(300, 'a'), b(300, 'b');
  ErrorLog log = openLog();
  std::thread ta([&] {
    for (int i = 0; i < kPerThread; ++i) log.logError(a);
  });
  std::thread tb([&] {
    for (int i = 0; i < kPerThread; ++i) log.logError(b);
  });
  ta.join();
  tb.join();
  int countA = 0, countB = 0;
  std::smatch m;
  for (const std::string& line : lines(readFile(path_))) {
    ASSERT_TRUE(std::regex_match(line, m, kEntry)) << line;
    countA += m[1] == a;
    countB += m[1] == b;
  }
  EXPECT_EQ(countA, kPerThread);
  EXPECT_EQ(countB, kPerThread);
}

// A full disk or a file size limit: the run goes on, and the log keeps count of what it lost
// and the first reason, for the run's end to report.
TEST_F(ErrorLogTest, CountsTheEntriesItCouldNotWrite) {
  ErrorLog log = openLog();
  log.logError("fits");
  EXPECT_FALSE(log.losses());
  // Room for a few bytes more: the next entry is cut short, and the one after has no room.
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // The default action of SIGXFSZ ends the process; ignored, the write fails with EFBIG instead.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = saved;
  // Ten more bytes hold "ERROR: " and three digits of the year. Only the soft limit drops, so it
  // can be raised again.
  limited.rlim_cur = static_cast<rlim_t>(readFile(path_).size() + 10);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  log.logError("cut short");
  log.logError("no room");
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);
  log.logError("room again");
  auto loss = log.losses();
  ASSERT_TRUE(loss);
  // The partly written entry counts as lost too; "fits" and "room again" are the other two of the
  // four attempts.
  EXPECT_EQ(loss->lost, 2u);
  EXPECT_EQ(loss->attempted, 4u);
  EXPECT_EQ(loss->reason, "write pagetrove.log: File too large");

  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full on this machine";
  Result<ErrorLog> full = ErrorLog::open("/dev/full");
  ASSERT_TRUE(full) << full.error().text;
  for (int i = 0; i < 3; ++i) full->logError("lost");
  loss = full->losses();
  ASSERT_TRUE(loss);
  EXPECT_EQ(loss->lost, 3u);
  EXPECT_EQ(loss->attempted, 3u);
  EXPECT_EQ(loss->reason, "write pagetrove.log: No space left on device");
}

TEST(FormatStamp, LocalDateAndTimeZeroPadded) {
  const char* oldTz = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv; afterwards oldTz only tells
  // whether TZ was set.
  std::string saved = oldTz ? oldTz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(formatStamp(981173106), "2001/02/03 04:05:06");
  EXPECT_EQ(formatStamp(1797843141), "2026/12/21 08:52:21");
  // EST5 is five hours behind UTC, so 04:05:06 becomes 23:05:06 on the day before.
  setenv("TZ", "EST5", 1);
  tzset();
  EXPECT_EQ(formatStamp(981173106), "2001/02/02 23:05:06");
  if (oldTz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
