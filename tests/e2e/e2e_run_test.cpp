// The run as a whole: options, the listing, list-level failures and the summary.
#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_process.h"
#include "e2e/e2e_support.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace {

using Lines = std::vector<std::string>;

const std::regex kSummaryTime(R"(TOTAL TIME: (\d+(\.\d+)?(ns|µs|ms|s)|\d+m\d+(\.\d+)?s))");

// The three summary lines close every run.
void expectSummary(const RunOutput& run, int fetched, int errors) {
  auto lines = run.outLines();
  ASSERT_GE(lines.size(), 3u) << run.out;
  EXPECT_EQ(lines[lines.size() - 3], "TOTAL FILES FETCHED: " + std::to_string(fetched));
  EXPECT_EQ(lines[lines.size() - 2], "TOTAL ERRORS (check pagetrove.log for info): " + std::to_string(errors));
  EXPECT_TRUE(std::regex_match(lines.back(), kSummaryTime)) << lines.back();
}

TEST(Run, OptionErrorEndsBeforeAnythingElse) {
  TempDir dir;
  writeFile(dir.file("a.txt"), "http://127.0.0.1:1/\n");
  auto run = runProgram(dir.path(), {"-x"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1), "flag provided but not defined: -x\n");
  EXPECT_NE(run.err.find("Usage of pagetrove:\n  -p int\n"), std::string::npos) << run.err;
  EXPECT_FALSE(fileExists(dir.file("pagetrove.log")));
  EXPECT_FALSE(fileExists(dir.file("a")));
}

TEST(Run, HelpPrintsUsageOnly) {
  TempDir dir;
  auto run = runProgram(dir.path(), {"--help"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err,
            "Usage of pagetrove:\n"
            "  -p int\n    \tNumber of pages to work on concurrently (default 4)\n"
            "  -q\tDon't log http requests\n"
            "  -r int\n    \tNumber of concurrent requests per page (default 4)\n"
            "  -t int\n    \tSeconds to allow http requests before aborting (default 10)\n");
  EXPECT_FALSE(fileExists(dir.file("pagetrove.log")));
}

// The version ends the process before anything else: no listing, no log, no list fetched.
TEST(Run, VersionIsPrintedAlone) {
  struct Case {
    const char* what;
    RunningProgram::Options options;
    int status;
    std::string out, err;  // err: a pattern
  };
  const Case cases[] = {
      {"standard output", {}, 0, "pagetrove " PAGETROVE_VERSION "\n", ""},
      {"full disk", {.outPath = "/dev/full"}, 1, "",
       R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d error writing standard output: write /dev/stdout: No space left on device\n)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    writeFile(dir.file("a.txt"), "http://127.0.0.1:1/\n");
    RunningProgram program(dir.path(), {"--version", "-x"}, c.options);
    auto ended = program.wait();
    EXPECT_EQ(ended.status, c.status);
    EXPECT_EQ(ended.out, c.out);
    EXPECT_TRUE(std::regex_match(ended.err, std::regex(c.err))) << ended.err;
    EXPECT_EQ(entriesOf(dir.path()), std::set<std::string>{"a.txt"});
  }
}

// "pagetrove lists" runs in the working directory as ever, and says first, on standard error,
// what it ignored.
TEST(Run, ArgumentsAfterTheOptionsAreNamedBeforeTheRun) {
  TempDir dir, output;
  writeFile(dir.file("notes.txt"), "");
  const std::string both = output.file("both");
  RunningProgram program(dir.path(), {"-q", "lists"}, {.outPath = both, .errPath = both});
  auto ended = program.wait();
  EXPECT_EQ(ended.status, 0);
  RunOutput run{.status = ended.status, .out = readFile(both)};
  Lines lines = run.outLines();
  ASSERT_EQ(lines.size(), 5u) << run.out;
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + 2),
            (Lines{"pagetrove: ignoring arguments after the options: lists", "-------> notes.txt"}));
  expectSummary(run, 0, 0);
  EXPECT_TRUE(fileExists(dir.file("notes.zip")));
}

TEST(Run, DirectoryOfOnlySubdirectories) {
  TempDir dir;
  mkdir(dir.file("sub1").c_str(), 0755);
  mkdir(dir.file("sub2").c_str(), 0755);
  symlink("sub1", dir.file("link").c_str());  // a link to a directory counts as one
  auto run = runProgram(dir.path(), {});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.outLines().size(), 3u) << run.out;
  expectSummary(run, 0, 0);
  EXPECT_TRUE(fileExists(dir.file("pagetrove.log")));
}

TEST(Run, ListLevelFailuresAreReportedOnceEach) {
  TempDir dir;
  writeFile(dir.file(".hidden"), "");        // empty directory names, which clash with nothing
  writeFile(dir.file(".urls.txt.swp"), "");  // an editor's swap file
  writeFile(dir.file("a.csv"), "");          // two lists giving the directory "a"
  writeFile(dir.file("a.txt"), "");
  mkdir(dir.file("taken").c_str(), 0755);
  writeFile(dir.file("taken.txt"), "");  // its directory exists already
  writeFile(dir.file("taken/keep.html"), "mine");
  // A claim left by an earlier run that records some other directory does not make it ours.
  writeFile(dir.file(".pagetrove-taken.lock"), "4242 1600000000.25\n");

  auto run = runProgram(dir.path(), {"-p", "1"});
  EXPECT_EQ(run.status, 0);
  expectSummary(run, 0, 5);
  const Lines failures = {
      "error creating dir : .hidden has no name before its first dot",
      "error creating dir : .urls.txt.swp has no name before its first dot",
      "error creating dir a: a.csv and a.txt both give the name a (rename one)",
      "error creating dir a: a.txt and a.csv both give the name a (rename one)",
      "error creating dir taken: mkdir taken: File exists (not made by pagetrove: move it away to fetch this list)",
  };
  Lines out = run.outLines();
  out.resize(out.size() - 3);
  EXPECT_EQ(out, (Lines{"-------> .hidden", failures[0], "-------> .urls.txt.swp", failures[1], "-------> a.csv",
                        failures[2], "-------> a.txt", failures[3], "-------> taken.txt", failures[4]}));
  EXPECT_EQ(logMessages(dir.path()), failures);
  EXPECT_EQ(readFile(dir.file("taken/keep.html")), "mine");
  EXPECT_FALSE(fileExists(dir.file(".pagetrove-taken.lock")));
  EXPECT_FALSE(fileExists(dir.file("a.zip")));
  EXPECT_FALSE(fileExists(dir.file("a")));
  EXPECT_FALSE(fileExists(dir.file(".pagetrove-a.lock")));
}

TEST(Run, OwnOutputIsNotReadAsAList) {
  TempDir dir;
  writeFile(dir.file("empty.txt"), "");
  auto first = runProgram(dir.path(), {});
  expectSummary(first, 0, 0);
  ASSERT_TRUE(fileExists(dir.file("empty.zip")));
  auto entries = archiveFiles(dir.file("empty.zip"));
  EXPECT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries.count("empty/") + entries.count("empty/index.txt"), 2u);
  EXPECT_FALSE(fileExists(dir.file("empty")));
  std::string archive = readFile(dir.file("empty.zip"));

  // A second run sees the log and the archive of the first and leaves both alone; a file
  // that only looks like an archive by name is still a list, one that would be its own archive.
  writeFile(dir.file("fake.zip"), "");
  auto second = runProgram(dir.path(), {"-p", "1"});
  EXPECT_EQ(second.outLines().front(), "-------> empty.txt");
  EXPECT_EQ(second.outLines()[1], "-------> fake.zip");
  EXPECT_EQ(second.outLines()[2], "error creating zip: fake.zip is the list itself");
  EXPECT_EQ(second.outLines().size(), 6u) << second.out;
  expectSummary(second, 0, 1);
  EXPECT_EQ(readFile(dir.file("empty.zip")).size(), archive.size());
  EXPECT_EQ(readFile(dir.file("fake.zip")), "");
  EXPECT_EQ(logMessages(dir.path()), Lines{"error creating zip: fake.zip is the list itself"});
}

// A kill can leave a hidden name of a list's archive: the archive being named, or a scratch file
// beside it where the file system has no unnamed files.
TEST(Run, HiddenFileOfAKilledRunIsRemovedByItsListAndNeverReadAsOne) {
  TempDir dir;
  writeFile(dir.file("news.txt"), "");
  writeFile(dir.file(".pagetrove-partial-news.zip-AbC123"), "");
  auto run = runProgram(dir.path(), {});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.outLines().front(), "-------> news.txt");
  EXPECT_EQ(run.outLines().size(), 4u) << run.out;
  expectSummary(run, 0, 0);
  EXPECT_EQ(entriesOf(dir.path()), (std::set<std::string>{"news.txt", "news.zip", "pagetrove.log"}));
}

TEST(Run, LogThatCannotBeOpenedIsFatal) {
  TempDir dir;
  mkdir(dir.file("pagetrove.log").c_str(), 0755);
  writeFile(dir.file("a.txt"), "");
  auto run = runProgram(dir.path(), {});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(std::regex_match(run.err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d error creating log file: open pagetrove.log: Is a directory\n)")))
      << run.err;
  EXPECT_FALSE(fileExists(dir.file("a")));
}

TEST(Run, ExistingLogIsAppendedTo) {
  TempDir dir;
  writeFile(dir.file("pagetrove.log"), "ERROR: 2020/01/01 00:00:00 old entry\n");
  writeFile(dir.file(".hidden"), "");
  runProgram(dir.path(), {});
  EXPECT_EQ(logMessages(dir.path()), (Lines{"old entry", "error creating dir : .hidden has no name before its first dot"}));
}

// Each line too long is one logged, counted error; the lines after it are still fetched.
TEST(Run, LineTooLongIsLoggedAndTheRestOfTheListFetched) {
  TempDir dir;
  TestServer server;
  server.on("/", Response{.body = "page"}, TestServer::Match::prefix);
  const std::string tooLong(65536, 'x');
  writeFile(dir.file("big.txt"), "\n\n" + tooLong + "\n" + server.url("/a") + "\n" + tooLong + "\n" + server.url("/b"));
  auto run = runProgram(dir.path(), {"-q", "-r", "1"});
  expectSummary(run, 2, 2);
  EXPECT_EQ(logMessages(dir.path()), (Lines{"error reading big.txt: line 3 is longer than 65535 bytes",
                                            "error reading big.txt: line 5 is longer than 65535 bytes"}));
  EXPECT_EQ(splitLines(archiveFiles(dir.file("big.zip"))["big/index.txt"]),
            (Lines{server.url("/a") + ", big/1.html", server.url("/b") + ", big/2.html"}));
}

TEST(Run, ArchiveOfAListsNameThatIsNotOursFailsTheListAndStays) {
  TempDir dir;
  writeFile(dir.file("thesis.txt"), "Chapter one\n");
  // The user's own archive, with the very names a list's archive has but another writer's fields.
  std::string make = "cd '" + dir.path() +
                     "' && python3 -c \"import zipfile; z = zipfile.ZipFile('thesis.zip', 'w'); "
                     "z.writestr('thesis/', ''); z.writestr('thesis/index.txt', 'notes'); z.close()\"";
  ASSERT_EQ(std::system(make.c_str()), 0);
  const std::string thesisZip = readFile(dir.file("thesis.zip"));
  writeFile(dir.file("a.txt"), "");
  mkdir(dir.file("a.zip").c_str(), 0755);

  auto run = runProgram(dir.path(), {"-p", "1"});
  EXPECT_EQ(run.status, 0);
  expectSummary(run, 0, 2);
  const Lines failures = {"error creating zip: a.zip is not an archive of a.txt",
                          "error creating zip: thesis.zip is not an archive of thesis.txt"};
  Lines out = run.outLines();
  out.resize(out.size() - 3);
  EXPECT_EQ(out, (Lines{"-------> a.txt", failures[0], "-------> thesis.txt", failures[1]}));
  EXPECT_EQ(logMessages(dir.path()), failures);
  EXPECT_EQ(readFile(dir.file("thesis.zip")), thesisZip);
  EXPECT_EQ(entriesOf(dir.path()), (std::set<std::string>{"a.txt", "a.zip", "pagetrove.log", "thesis.txt", "thesis.zip"}));
}

}  // namespace

// `pagetrove >> out.log 2> err.log` in the working directory, a cron habit: the files the run
// writes its own output to are not lists, else it would fetch its own "Getting" lines back.
TEST(RunOutputFiles, StandardOutputAndErrorInTheDirectoryAreNotLists) {
  TempDir dir;
  TestServer server;
  server.on("/a", Response{.body = "page"});
  const std::string earlier = "Getting " + server.url("/a") + "\n" + server.url("/a") + "\n";
  writeFile(dir.file("a.txt"), server.url("/a") + "\n");
  writeFile(dir.file("out.log"), earlier);
  RunningProgram program(dir.path(), {}, {.outPath = dir.file("out.log"), .errPath = dir.file("err.log")});
  auto ended = program.wait();
  EXPECT_EQ(ended.status, 0);
  std::string out = readFile(dir.file("out.log"));
  ASSERT_TRUE(out.starts_with(earlier)) << out;
  RunOutput run{.status = ended.status, .out = out.substr(earlier.size())};
  expectSummary(run, 1, 0);
  Lines lines = run.outLines();
  ASSERT_EQ(lines.size(), 5u) << run.out;
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + 2), (Lines{"-------> a.txt", "Getting " + server.url("/a")}));
  EXPECT_EQ(readFile(dir.file("err.log")), "");
  EXPECT_EQ(server.requestCount(), 1u);
  EXPECT_FALSE(fileExists(dir.file("out.zip")));
  EXPECT_FALSE(fileExists(dir.file("err.zip")));
  EXPECT_TRUE(logMessages(dir.path()).empty());
}

// Lines that cannot reach standard output (a full disk, a stream closed from the start), or
// entries that cannot reach the log (a full disk), leave the run's work as it is, but the run
// says so once on standard error, after the summary, and ends with status 1.
TEST(RunOutputFiles, OutputOrLogThatCannotBeWrittenEndsWithStatusOne) {
  const std::string stdoutLost = "error writing standard output: write /dev/stdout: ";
  const std::string logLost =
      "error writing the log: 1 of 1 entry not written: write pagetrove.log: No space left on device";
  struct Case {
    const char* what;
    RunningProgram::Options options;
    bool logOnFullDisk;  // pagetrove.log is a link to /dev/full
    Lines errLines;      // each after the stamp
  };
  const Case cases[] = {
      {"standard output on a full disk", {.outPath = "/dev/full"}, false, {stdoutLost + "No space left on device"}},
      {"standard output closed", {.closedOut = true}, false, {stdoutLost + "Bad file descriptor"}},
      {"the log on a full disk", {}, true, {logLost}},
      {"both on a full disk", {.outPath = "/dev/full"}, true, {stdoutLost + "No space left on device", logLost}},
  };
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full on this machine";
  const std::regex kStamped(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*))");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    TestServer server;
    server.on("/a", Response{.body = "page"});
    // The last line is an error: one log entry.
    writeFile(dir.file("a.txt"), server.url("/a") + "\n" + server.url("/missing") + "\nnot a url\n");
    if (c.logOnFullDisk) {
      ASSERT_EQ(symlink("/dev/full", dir.file("pagetrove.log").c_str()), 0);
    }
    RunningProgram program(dir.path(), {"-q"}, c.options);
    auto ended = program.wait();
    EXPECT_EQ(ended.status, 1);
    Lines errLines;
    std::smatch m;
    for (const auto& line : splitLines(ended.err)) {
      EXPECT_TRUE(std::regex_match(line, m, kStamped)) << line;
      errLines.push_back(m[1]);
    }
    EXPECT_EQ(errLines, c.errLines);
    EXPECT_EQ(archiveFiles(dir.file("a.zip")).size(), 4u);
    if (!c.logOnFullDisk) {
      EXPECT_EQ(logMessages(dir.path()).size(), 1u);
    }
  }
}
