// Stopping a run with SIGINT or SIGTERM: the lists that ended stay, the others leave nothing
// behind and are reported, and the same directory can be run again.
#include <algorithm>
#include <csignal>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_process.h"
#include "e2e/e2e_support.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace {

using Lines = std::vector<std::string>;

// The archive an earlier run made of an empty list "big.txt".
std::string olderArchiveOfBig() {
  TempDir dir;
  writeFile(dir.file("big.txt"), "");
  runProgram(dir.path(), {});
  return readFile(dir.file("big.zip"));
}

struct StopCase {
  const char* what;
  int signo;
  int status;
};
constexpr StopCase kStopCases[] = {{"SIGINT", SIGINT, 130}, {"SIGTERM", SIGTERM, 143}};

TEST(Stop, FirstSignalStopsCleanlyAndTheDirectoryCanBeRunAgain) {
  for (const auto& c : kStopCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    TestServer server;
    server.on("/fast", Response{.body = "fast"});
    server.on("/slow", Response{.body = "slow", .delayMs = 3000});
    writeFile(dir.file("a.txt"), server.url("/fast") + "\n");             // ends before the signal
    writeFile(dir.file("big.txt"), server.url("/slow") + "\n" + server.url("/slow?2") + "\n");
    writeFile(dir.file("c.txt"), server.url("/fast") + "\n");             // never started
    const std::string olderArchive = olderArchiveOfBig();
    writeFile(dir.file("big.zip"), olderArchive);

    RunningProgram program(dir.path(), {"-q", "-p", "1", "-r", "1", "-t", "60"});
    ASSERT_TRUE(server.waitForRequests(2, std::chrono::seconds(30)));  // a.txt's, then big.txt's first
    program.sendSignal(c.signo);
    auto run = program.wait();

    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.err, "");
    Lines out = run.outLines();
    ASSERT_EQ(out.size(), 7u) << run.out;
    EXPECT_EQ(Lines(out.begin(), out.begin() + 4),
              (Lines{"-------> a.txt", "-------> big.txt", "interrupted: big.txt", "interrupted: c.txt"}));
    EXPECT_EQ(out[5], "TOTAL ERRORS (check pagetrove.log for info): 2");
    EXPECT_EQ(logMessages(dir.path()), (Lines{"interrupted: big.txt", "interrupted: c.txt"}));
    EXPECT_EQ(server.requestCount(), 2u) << "a line was started after the signal";
    EXPECT_EQ(archiveFiles(dir.file("a.zip"))["a/1.html"], "fast");
    EXPECT_EQ(readFile(dir.file("big.zip")), olderArchive);
    // No directory and no partial archive of the interrupted lists.
    EXPECT_EQ(entriesOf(dir.path()),
              (std::set<std::string>{"a.txt", "a.zip", "big.txt", "big.zip", "c.txt", "pagetrove.log"}));

    server.on("/slow", Response{.body = "slow"});
    auto rerun = runProgram(dir.path(), {"-q"});
    EXPECT_EQ(rerun.status, 0);
    EXPECT_EQ(rerun.outLines().end()[-2], "TOTAL ERRORS (check pagetrove.log for info): 0") << rerun.out;
    EXPECT_EQ(archiveFiles(dir.file("big.zip")).size(), 4u);
    EXPECT_EQ(archiveFiles(dir.file("c.zip"))["c/1.html"], "fast");
  }
}

// Killed at once, or by a second signal while it stops (which ends the process at once by that
// signal): the list's directory and its claim may stay, nothing else, and the next run removes
// them, says so once in the log (not counted) and fetches the list afresh.
TEST(Stop, AnyEndLeavesNothingThatBlocksTheNextRun) {
  struct KillCase {
    const char* what;
    std::vector<int> signals;
  };
  const KillCase kCases[] = {{"SIGKILL", {SIGKILL}}, {"a second signal", {SIGINT, SIGTERM}}};
  const std::set<std::string> mayStay = {"big", ".pagetrove-big.lock", ".pagetrove-big.dir", "pagetrove.log"};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    TestServer server;
    server.on("/page", Response{.body = "late", .delayMs = 60000});
    writeFile(dir.file("big.txt"), server.url("/page") + "\n");
    {
      RunningProgram program(dir.path(), {"-q", "-t", "120"});
      ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(30)));
      for (int signo : c.signals) program.sendSignal(signo);
      auto killed = program.wait();
      EXPECT_FALSE(killed.exited) << killed.out;
      // The first signal only asks the run to stop; whichever came second ends it.
      EXPECT_NE(std::find(c.signals.begin(), c.signals.end(), killed.signal), c.signals.end()) << killed.signal;
      EXPECT_EQ(killed.out.find("TOTAL FILES FETCHED"), std::string::npos) << "stopped cleanly: " << killed.out;
    }
    for (const auto& name : entriesOf(dir.path())) {
      EXPECT_TRUE(name == "big.txt" || mayStay.count(name)) << "left by the kill: " << name;
    }
    bool leftover = fileExists(dir.file("big"));
    if (c.signals.size() == 1) {
      EXPECT_TRUE(leftover);
    }

    server.on("/page", Response{.body = "page"});
    auto rerun = runProgram(dir.path(), {"-q"});
    EXPECT_EQ(rerun.status, 0);
    EXPECT_EQ(rerun.outLines(), (Lines{"-------> big.txt", "TOTAL FILES FETCHED: 1",
                                       "TOTAL ERRORS (check pagetrove.log for info): 0", rerun.outLines().back()}));
    Lines expectedLog;
    if (leftover) expectedLog.push_back("big.txt: removed big, left by an earlier run that did not finish; fetching the list afresh");
    EXPECT_EQ(logMessages(dir.path()), expectedLog);
    EXPECT_EQ(archiveFiles(dir.file("big.zip"))["big/1.html"], "page");
    EXPECT_EQ(entriesOf(dir.path()), (std::set<std::string>{"big.txt", "big.zip", "pagetrove.log"}));
  }
}

TEST(Stop, SecondRunInTheSameDirectoryLeavesTheBusyListToTheFirst) {
  TempDir dir;
  TestServer server;
  server.on("/slow", Response{.body = "slow", .delayMs = 2000});
  writeFile(dir.file("big.txt"), server.url("/slow") + "\n");
  RunningProgram first(dir.path(), {"-q", "-t", "60"});
  ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(30)));

  auto second = runProgram(dir.path(), {"-q"});
  EXPECT_EQ(second.status, 0);
  Lines out = second.outLines();
  ASSERT_EQ(out.size(), 5u) << second.out;
  EXPECT_EQ(Lines(out.begin(), out.begin() + 3),
            (Lines{"-------> big.txt", "error creating dir big: another pagetrove run is fetching into it now",
                   "TOTAL FILES FETCHED: 0"}));

  auto run = first.wait();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(archiveFiles(dir.file("big.zip"))["big/1.html"], "slow");
  EXPECT_EQ(entriesOf(dir.path()), (std::set<std::string>{"big.txt", "big.zip", "pagetrove.log"}));
}

}  // namespace
