// Stopping a run with SIGINT, SIGTERM or SIGHUP: the lists that ended stay, the others leave
// nothing behind and are reported, and the same directory can be run again.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/file.h"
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
constexpr StopCase kStopCases[] = {{"SIGINT", SIGINT, 130}, {"SIGTERM", SIGTERM, 143}, {"SIGHUP", SIGHUP, 129}};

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

std::string readAvailable(int fd) {
  std::string data;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) data.append(buf, static_cast<size_t>(n));
  return data;
}

// A lost terminal sends SIGHUP more than once (the terminal's hangup, then the shell's own as it
// exits); a later one must not cut the clean stop short. Standard output is a pipe the test keeps
// full, so the stopping run waits in its "interrupted" line, logged just before, until the
// second hangup is in.
TEST(Stop, LaterHangupsLeaveTheStopClean) {
  TempDir dir;
  TempDir pipeDir;
  TestServer server;
  server.on("/slow", Response{.body = "slow", .delayMs = 60000});
  writeFile(dir.file("big.txt"), server.url("/slow") + "\n");
  const std::string fifo = pipeDir.file("out");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Fd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.isOpen());
  RunningProgram program(dir.path(), {"-q", "-t", "120"}, {.outPath = fifo});
  ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(30)));

  Fd filler(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(filler.isOpen());
  const std::string tildes(4096, '~');
  // Writes of up to a page go in whole or not at all: single bytes take the last of the room.
  for (size_t size : {tildes.size(), size_t{1}}) {
    while (::write(filler.get(), tildes.data(), size) > 0) {
    }
  }
  program.sendSignal(SIGHUP);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (readFile(dir.file("pagetrove.log")).find("interrupted: big.txt") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the run did not stop";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  program.sendSignal(SIGHUP);
  std::string out = readAvailable(reader.get());
  auto run = program.wait();
  out += readAvailable(reader.get());

  EXPECT_TRUE(run.exited) << "ended by signal " << run.signal;
  EXPECT_EQ(run.status, 129) << run.err;
  std::erase(out, '~');
  Lines lines = splitLines(out);
  ASSERT_EQ(lines.size(), 5u) << out;
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + 3),
            (Lines{"-------> big.txt", "interrupted: big.txt", "TOTAL FILES FETCHED: 0"}));
  EXPECT_EQ(entriesOf(dir.path()), (std::set<std::string>{"big.txt", "pagetrove.log"}));
}

// Started under nohup, a run outlives its terminal.
TEST(Stop, HangupIgnoredAtStartStaysIgnored) {
  TempDir dir;
  TestServer server;
  server.on("/slow", Response{.body = "slow", .delayMs = 2000});
  writeFile(dir.file("big.txt"), server.url("/slow") + "\n");
  RunningProgram program(dir.path(), {"-q", "-t", "60"}, {.hangupIgnored = true});
  ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(30)));
  program.sendSignal(SIGHUP);
  auto run = program.wait();
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(archiveFiles(dir.file("big.zip"))["big/1.html"], "slow");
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
