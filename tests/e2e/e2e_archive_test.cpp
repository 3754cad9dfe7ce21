// Pages are written and compressed while the list is fetched: whatever the size of a body, held
// in memory or streamed to its file, gzip-decoded or not, the archive holds exactly the bytes
// received, and nothing of the scratch storage is left behind.

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_support.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "support/zip_reader.h"

namespace {

// Builds size bytes of numbered paragraphs: with seed 'a' the text starts "<p>0a</p>",
// "<p>7919a</p>", "<p>15838a</p>". 100003 is prime, so no number comes back within the first
// 100003 paragraphs, and a block lost or moved changes the text. i is an int, so i * 7919 fits
// only up to i = 271181, which keeps usable sizes to about 3 MB.
std::string body(size_t size, char seed) {
  std::string s;
  s.reserve(size);
  for (size_t i = 0; s.size() < size; i++) s += "<p>" + std::to_string(i * 7919 % 100003) + seed + "</p>\n";
  // The last paragraph usually overshoots; the cut gives the exact size, even in the middle of a
  // tag.
  s.resize(size);
  return s;
}

TEST(Archive, EveryBodySizeArrivesWhole) {
  TestServer server;
  const std::map<std::string, std::string> bodies = {
      {"/empty", ""},
      {"/small", body(5000, 'a')},
      {"/edge", body(256 * 1024, 'b')},
      {"/large", body(900 * 1024, 'c')},
      {"/gzip-large", body(700 * 1024, 'd')},
  };
  std::string list;
  for (const auto& [path, data] : bodies) {
    Response r;
    r.body = data;
    r.gzip = path == "/gzip-large";
    r.chunked = path == "/large";
    r.chunkSize = 10000;
    server.on(path, r);
    list += server.url(path) + "\n";
  }
  TempDir dir;
  writeFile(dir.file("list.txt"), list);
  RunOutput run = runProgram(dir.path(), {"-q", "-r", "2"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.outLines().front(), "-------> list.txt");
  EXPECT_EQ(run.outLines().at(1), "TOTAL FILES FETCHED: 5");

  auto files = archiveFiles(dir.file("list.zip"));
  // With two requests in flight pages may end out of list order, so each is found through its
  // index line, "url, entry name", and not by an assumed number.
  std::map<std::string, std::string> byUrl;
  for (const auto& line : splitLines(files["list/index.txt"])) {
    size_t comma = line.find(", ");
    ASSERT_NE(comma, std::string::npos) << line;
    byUrl[line.substr(0, comma)] = files[line.substr(comma + 2)];
  }
  // Compared inside EXPECT_TRUE so that a mismatch prints the path and not up to 900 KB of body.
  for (const auto& [path, data] : bodies) EXPECT_TRUE(byUrl[server.url(path)] == data) << path;
  EXPECT_FALSE(checkWithStandardTools(dir.file("list.zip")));
  EXPECT_EQ(entriesOf(dir.path()), (std::set<std::string>{"list.txt", "list.zip", "pagetrove.log"}));
}

// The list file itself takes the name "urls", so no directory of that name can stand beside it,
// yet the archive's entries must still start with "urls/".
TEST(Archive, ListWithoutAnExtensionIsArchivedUnderItsName) {
  TestServer server;
  server.on("/a", Response{.body = "first"});
  TempDir dir;
  writeFile(dir.file("urls"), server.url("/a") + "\n");
  RunOutput run = runProgram(dir.path(), {"-q"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.outLines().at(2), "TOTAL ERRORS (check pagetrove.log for info): 0") << run.out;
  auto files = archiveFiles(dir.file("urls.zip"));
  EXPECT_EQ(files, (std::map<std::string, std::string>{
                       {"urls/", ""}, {"urls/1.html", "first"}, {"urls/index.txt", server.url("/a") + ", urls/1.html\n"}}));
  EXPECT_EQ(entriesOf(dir.path()), (std::set<std::string>{"pagetrove.log", "urls", "urls.zip"}));
}

TEST(Archive, FailedFlushOfTheDirectoryAfterTheNameSaysSoAndLeavesNoDirectory) {
  TestServer server;
  server.on("/a", Response{.body = "first"});
  TempDir dir;
  writeFile(dir.file("list.txt"), server.url("/a") + "\n");
  RunOutput run = runProgram(dir.path(), {"-q"}, preloadEnv(FAIL_DIR_FSYNC_LIB));
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string failure =
      "error flushing the working directory: fsync .: Input/output error (list.zip is complete and in place; "
      "whether it survives a crash of the system is not known)";
  EXPECT_EQ(run.outLines(), (std::vector<std::string>{"-------> list.txt", failure, "TOTAL FILES FETCHED: 1",
                                                      "TOTAL ERRORS (check pagetrove.log for info): 1",
                                                      run.outLines().back()}));
  EXPECT_EQ(logMessages(dir.path()), std::vector<std::string>{failure});
  EXPECT_EQ(archiveFiles(dir.file("list.zip"))["list/1.html"], "first");
  EXPECT_EQ(entriesOf(dir.path()), (std::set<std::string>{"list.txt", "list.zip", "pagetrove.log"}));
}

}  // namespace
