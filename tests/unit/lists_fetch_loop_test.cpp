// The fetch loop driven directly, for what the built binary cannot show on its own: a stop
// requested while transfers are in flight.
#include "lists/fetch_loop.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/file.h"
#include "common/scope_guard.h"
#include "run/error_log.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace {

using namespace std::chrono_literals;

TEST(FetchLoop, StopDropsEveryTransferInFlightAndTakesNoMoreLines) {
  TempDir dir;
  TestServer server;
  // One line waits for its headers, the other is mid-body with its page file open (a body past
  // what the loop holds in memory); neither would end for a minute.
  Response silent;
  silent.delayMs = 60000;
  server.on("/silent", silent);
  Response stalled;
  stalled.body = std::string(600 * 1024, 's');
  stalled.stallAfterBytes = 400 * 1024;
  stalled.stallMs = 60000;
  server.on("/stalled", stalled);

  Settings settings;
  settings.reqThreads = 2;
  settings.timeoutThreshold = 0;
  settings.quiet = true;
  auto log = ErrorLog::open(dir.file("test.log"));
  ASSERT_TRUE(log) << log.error().text;
  RunCounters counters;
  StopFlag stop;
  WorkerPool workers(2);
  ProgressBoard progress(1);
  RunEnv env{settings, *log, counters, stop, workers, progress};
  auto index = openFile(dir.file("index.txt"), O_WRONLY | O_CREAT | O_APPEND);
  ASSERT_TRUE(index) << index.error().text;
  PageSaver saver(workers, env, *index, dir.file("index.txt"), dir.file("list.zip"));
  ListContext ctx{dir.path(), 1, env, saver};

  const std::vector<std::string> lines{server.url("/silent"), server.url("/stalled"), server.url("/next"),
                                       server.url("/next")};
  size_t taken = 0;
  auto fetched = std::async(std::launch::async, [&] {
    return fetchLines(ctx, [&](std::string& line) {
      if (taken == lines.size()) return false;
      line = lines[taken++];
      return true;
    });
  });
  // A failed assertion below must not leave the loop running for a minute.
  ScopeGuard stopOnExit([&] { stop.request(SIGTERM); });

  ASSERT_TRUE(server.waitForRequests(2, 30s));
  // The stalled page's file is made once its body outgrows memory.
  const std::string page = dir.file("1.html");
  for (int i = 0; i < 3000 && !fileExists(page); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fileExists(page));
  stop.request(SIGINT);

  // Far sooner than either transfer could end by itself.
  ASSERT_EQ(fetched.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(fetched.get());
  EXPECT_EQ(taken, 2u);
  EXPECT_EQ(server.requestCount(), 2u);
  EXPECT_EQ(readFile(dir.file("index.txt")), "");
  EXPECT_EQ(readFile(dir.file("test.log")), "");
  EXPECT_EQ(counters.totalErrs.load(), 0u);
  EXPECT_EQ(counters.timeouts.load(), 0u);
}

}  // namespace
