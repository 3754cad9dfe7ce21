// Lists that cannot be handled as they are: entries that are not regular files, a list that
// would be replaced by its own archive, lists that give one directory name, a byte-order mark.
// Each fails or is read on its own; the rest of the run goes on.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_process.h"
#include "e2e/e2e_support.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace {

using Lines = std::vector<std::string>;

// Leaves a socket file at path (the socket itself is closed, the name stays).
void makeSocketFile(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  path.copy(addr.sun_path, path.size());
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  close(fd);
}

Lines withoutSummary(const RunOutput& run) {
  Lines out = run.outLines();
  EXPECT_GE(out.size(), 3u) << run.out;
  out.resize(out.size() >= 3 ? out.size() - 3 : 0);
  return out;
}

Lines sorted(Lines lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

const std::string kBoth = " both give the name urls (rename one)";
const std::string kAll = " all give the name urls (rename all but one)";

TEST(ListFaults, EntriesThatAreNotRegularFilesFailWithoutBlocking) {
  TempDir dir;
  TestServer server;
  server.on("/a", Response{.body = "page a"});
  ASSERT_EQ(mkfifo(dir.file("pipe.txt").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo(dir.file("fifo.zip").c_str(), 0644), 0);  // looked at for a ZIP signature
  makeSocketFile(dir.file("sock.txt"));
  writeFile(dir.file("urls.txt"), server.url("/a") + "\n");

  auto run = runProgram(dir.path(), {"-q", "-p", "1"}, {}, 30);
  EXPECT_EQ(run.status, 0);
  const Lines failures = {
      "error opening file: open fifo.zip: not a regular file",
      "error opening file: open pipe.txt: not a regular file",
      "error opening file: open sock.txt: No such device or address",
  };
  EXPECT_EQ(withoutSummary(run), (Lines{"-------> fifo.zip", failures[0], "-------> pipe.txt", failures[1],
                                        "-------> sock.txt", failures[2], "-------> urls.txt"}));
  EXPECT_EQ(run.outLines().end()[-2], "TOTAL ERRORS (check pagetrove.log for info): 3");
  EXPECT_EQ(logMessages(dir.path()), failures);
  EXPECT_EQ(archiveFiles(dir.file("urls.zip"))["urls/1.html"], "page a");
  EXPECT_FALSE(fileExists(dir.file("pipe")));
  EXPECT_FALSE(fileExists(dir.file("fifo")));
}

TEST(ListFaults, ListThatIsItsOwnArchiveTargetFailsAndStaysAsItIs) {
  TempDir dir;
  TestServer server;
  server.on("/a", Response{.body = "page a"});
  const std::string urls = server.url("/a") + "\n";
  writeFile(dir.file("urls.zip"), urls);  // no ZIP signature: a list, whose archive is itself
  writeFile(dir.file("urls.txt"), urls);  // shares the name, so it cannot archive over urls.zip
  const std::string emptyArchive = std::string("PK\x05\x06", 4) + std::string(18, '\0');
  writeFile(dir.file("self.zip"), emptyArchive);
  ASSERT_EQ(symlink("self.zip", dir.file("self.txt").c_str()), 0);  // a list linked to its target

  auto run = runProgram(dir.path(), {"-q", "-p", "1"});
  EXPECT_EQ(run.status, 0);
  const Lines failures = {
      "error creating zip: self.zip is the list itself",
      "error creating dir urls: urls.txt and urls.zip both give the name urls (rename one)",
      "error creating dir urls: urls.zip and urls.txt both give the name urls (rename one)",
  };
  EXPECT_EQ(withoutSummary(run), (Lines{"-------> self.txt", failures[0], "-------> urls.txt", failures[1],
                                        "-------> urls.zip", failures[2]}));
  EXPECT_EQ(logMessages(dir.path()), failures);
  EXPECT_EQ(server.requestCount(), 0u);
  EXPECT_EQ(readFile(dir.file("urls.zip")), urls);
  EXPECT_EQ(readFile(dir.file("urls.txt")), urls);
  EXPECT_EQ(readFile(dir.file("self.zip")), emptyArchive);
  EXPECT_FALSE(fileExists(dir.file("urls")));
  EXPECT_FALSE(fileExists(dir.file("self")));
}

// After a run of urls.txt, more lists that give the name urls: every one of them fails before
// anything is fetched, each with a line naming the others, whatever -p and their order, and
// the archive of urls.txt stays byte for byte. A list of another name runs as usual.
TEST(ListFaults, ListsGivingOneNameAllFailAndLeaveTheArchiveAsItIs) {
  struct Case {
    const char* what;
    Lines added;     // beside urls.txt, with the line it had
    Lines args;
    Lines failures;  // one for every list of the name
  };
  const Case kCases[] = {
      {"a dated copy, one list at a time",
       {"urls.2023.txt"},
       {"-p", "1"},
       {"error creating dir urls: urls.2023.txt and urls.txt" + kBoth,
        "error creating dir urls: urls.txt and urls.2023.txt" + kBoth}},
      {"a dated copy, lists side by side", {"urls.2023.txt"}, {"-p", "8"},
       {"error creating dir urls: urls.2023.txt and urls.txt" + kBoth,
        "error creating dir urls: urls.txt and urls.2023.txt" + kBoth}},
      {"three of the name and a list of another",
       {"urls", "urls.csv", "vip.txt"},
       {"-p", "2"},
       {"error creating dir urls: urls, urls.csv and urls.txt" + kAll,
        "error creating dir urls: urls.csv, urls and urls.txt" + kAll,
        "error creating dir urls: urls.txt, urls and urls.csv" + kAll}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    TestServer server;
    server.on("/urls", Response{.body = "urls page"});
    server.on("/vip", Response{.body = "vip page"});
    const std::string line = server.url("/urls") + "\n";
    writeFile(dir.file("urls.txt"), line);
    ASSERT_EQ(runProgram(dir.path(), {"-q"}).status, 0);
    const std::string archive = readFile(dir.file("urls.zip"));
    ASSERT_EQ(server.requestCount(), 1u);

    std::set<std::string> expectedEntries{"pagetrove.log", "urls.txt", "urls.zip"};
    Lines expectedOut{"-------> urls.txt"};
    for (const auto& name : c.added) {
      writeFile(dir.file(name), name == "vip.txt" ? server.url("/vip") + "\n" : line);
      expectedEntries.insert(name);
      expectedOut.push_back("-------> " + name);
    }
    if (expectedEntries.count("vip.txt")) expectedEntries.insert("vip.zip");
    auto args = c.args;
    args.push_back("-q");
    auto run = runProgram(dir.path(), args);

    EXPECT_EQ(run.status, 0);
    expectedOut.insert(expectedOut.end(), c.failures.begin(), c.failures.end());
    EXPECT_EQ(sorted(withoutSummary(run)), sorted(expectedOut));
    EXPECT_EQ(run.outLines().end()[-2], "TOTAL ERRORS (check pagetrove.log for info): " + std::to_string(c.failures.size()));
    EXPECT_EQ(sorted(logMessages(dir.path())), sorted(c.failures));
    EXPECT_EQ(readFile(dir.file("urls.zip")), archive);
    EXPECT_EQ(server.requestCount(), expectedEntries.count("vip.txt") ? 2u : 1u) << "a list of the name was fetched";
    EXPECT_EQ(entriesOf(dir.path()), expectedEntries);
    if (expectedEntries.count("vip.zip")) {
      EXPECT_EQ(archiveFiles(dir.file("vip.zip"))["vip/1.html"], "vip page");
    }
  }
}

// What a killed run left of the name (its directory and the claim that knows the directory for
// ours) is not touched while lists clash over the name, and is removed by the next run once
// the clash is gone.
TEST(ListFaults, LeftoverOfAKilledRunWaitsUntilTheClashIsGone) {
  TempDir dir;
  TestServer server;
  server.on("/page", Response{.body = "late", .delayMs = 60000});
  writeFile(dir.file("urls.txt"), server.url("/page") + "\n");
  {
    RunningProgram program(dir.path(), {"-q", "-t", "120"});
    ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(30)));
    program.sendSignal(SIGKILL);
    program.wait();
  }
  ASSERT_TRUE(fileExists(dir.file("urls/index.txt")));
  const std::string claim = readFile(dir.file(".pagetrove-urls.lock"));
  ASSERT_NE(claim, "");

  writeFile(dir.file("urls.2023.txt"), server.url("/page") + "\n");
  auto clashed = runProgram(dir.path(), {"-q"});
  EXPECT_EQ(clashed.status, 0);
  const Lines failures = {"error creating dir urls: urls.2023.txt and urls.txt" + kBoth,
                          "error creating dir urls: urls.txt and urls.2023.txt" + kBoth};
  EXPECT_EQ(sorted(logMessages(dir.path())), failures);
  EXPECT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(readFile(dir.file(".pagetrove-urls.lock")), claim);
  EXPECT_EQ(entriesOf(dir.file("urls")), (std::set<std::string>{"index.txt"}));
  EXPECT_FALSE(fileExists(dir.file("urls.zip")));

  ASSERT_EQ(rename(dir.file("urls.2023.txt").c_str(), dir.file("urls2023.txt").c_str()), 0);
  server.on("/page", Response{.body = "page"});
  auto resolved = runProgram(dir.path(), {"-q"});
  EXPECT_EQ(resolved.status, 0);
  EXPECT_EQ(resolved.outLines().end()[-2], "TOTAL ERRORS (check pagetrove.log for info): 0") << resolved.out;
  Lines log = logMessages(dir.path());
  EXPECT_EQ(Lines(log.begin() + 2, log.end()),
            Lines{"urls.txt: removed urls, left by an earlier run that did not finish; fetching the list afresh"});
  EXPECT_EQ(archiveFiles(dir.file("urls.zip"))["urls/1.html"], "page");
  EXPECT_EQ(archiveFiles(dir.file("urls2023.zip"))["urls2023/1.html"], "page");
  EXPECT_EQ(entriesOf(dir.path()),
            (std::set<std::string>{"pagetrove.log", "urls.txt", "urls.zip", "urls2023.txt", "urls2023.zip"}));
}

}  // namespace
