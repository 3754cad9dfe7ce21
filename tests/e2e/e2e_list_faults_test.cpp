// Lists that cannot be handled as they are: entries that are not regular files, a list that
// would be replaced by its own archive, a byte-order mark. Each fails or is read on its own;
// the rest of the run goes on.
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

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

TEST(ListFaults, EntriesThatAreNotRegularFilesFailWithoutBlocking) {
  TempDir dir;
  TestServer server;
  server.on("/a", Response{.body = "page a"});
  ASSERT_EQ(mkfifo(dir.file("pipe.txt").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo(dir.file("pipe.zip").c_str(), 0644), 0);  // looked at for a ZIP signature
  makeSocketFile(dir.file("sock.txt"));
  writeFile(dir.file("urls.txt"), server.url("/a") + "\n");

  auto run = runProgram(dir.path(), {"-q", "-p", "1"}, {}, 30);
  EXPECT_EQ(run.status, 0);
  const Lines failures = {
      "error opening file: open pipe.txt: not a regular file",
      "error opening file: open pipe.zip: not a regular file",
      "error opening file: open sock.txt: No such device or address",
  };
  EXPECT_EQ(withoutSummary(run), (Lines{"-------> pipe.txt", failures[0], "-------> pipe.zip", failures[1],
                                        "-------> sock.txt", failures[2], "-------> urls.txt"}));
  EXPECT_EQ(run.outLines().end()[-2], "TOTAL ERRORS (check pagetrove.log for info): 3");
  EXPECT_EQ(logMessages(dir.path()), failures);
  EXPECT_EQ(archiveFiles(dir.file("urls.zip"))["urls/1.html"], "page a");
  EXPECT_FALSE(fileExists(dir.file("pipe")));
}

TEST(ListFaults, ListThatIsItsOwnArchiveTargetFailsAndStaysAsItIs) {
  TempDir dir;
  TestServer server;
  server.on("/a", Response{.body = "page a"});
  const std::string urls = server.url("/a") + "\n";
  writeFile(dir.file("urls.zip"), urls);  // no ZIP signature: a list, whose archive is itself
  writeFile(dir.file("urls.txt"), urls);  // would otherwise archive over urls.zip
  const std::string emptyArchive = std::string("PK\x05\x06", 4) + std::string(18, '\0');
  writeFile(dir.file("self.zip"), emptyArchive);
  ASSERT_EQ(symlink("self.zip", dir.file("self.txt").c_str()), 0);  // a list linked to its target

  auto run = runProgram(dir.path(), {"-q", "-p", "1"});
  EXPECT_EQ(run.status, 0);
  const Lines failures = {
      "error creating zip: self.zip is the list itself",
      "error creating dir urls: the name belongs to list urls.zip",
      "error creating zip: urls.zip is the list itself",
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

}  // namespace
