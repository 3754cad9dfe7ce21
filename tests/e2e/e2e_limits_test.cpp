// The run under a low soft limit of open descriptors.
#include <string>
#include <sys/resource.h>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_process.h"
#include "e2e/e2e_support.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace {

// Every request is answered only once all of them have arrived, so every transfer's socket
// and page file are open at the same moment: far more than a soft limit of 32 descriptors.
TEST(Limits, SoftDescriptorLimitIsRaisedToTheHardOne) {
  constexpr size_t kLines = 48;
  struct rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 512) GTEST_SKIP() << "hard limit too low";

  TempDir dir;
  TestServer server;
  server.onHandler("/", [&server](const RecordedRequest&) {
    server.waitForRequests(kLines, std::chrono::seconds(30));
    return Response{.body = "page"};
  }, TestServer::Match::prefix);
  std::string list;
  for (size_t i = 0; i < kLines; ++i) list += server.url("/page") + std::to_string(i) + "\n";
  writeFile(dir.file("urls.txt"), list);

  RunningProgram program(dir.path(), {"-q", "-r", std::to_string(kLines), "-t", "60"}, {.openFilesSoftLimit = 32});
  auto run = program.wait();
  EXPECT_EQ(run.status, 0) << run.err;
  auto lines = run.outLines();
  ASSERT_GE(lines.size(), 3u) << run.out;
  EXPECT_EQ(lines.end()[-3], "TOTAL FILES FETCHED: " + std::to_string(kLines));
  EXPECT_EQ(lines.end()[-2], "TOTAL ERRORS (check pagetrove.log for info): 0");
  EXPECT_EQ(logMessages(dir.path()), std::vector<std::string>{});
}

}  // namespace
