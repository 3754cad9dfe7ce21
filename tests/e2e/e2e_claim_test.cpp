// The list's claim on its directory name: on an overlay of two file systems, the order in which
// its record and the directory's name reach the disk, and the longest names it can hold.
#include <cerrno>
#include <fcntl.h>
#include <cstring>
#include <sched.h>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_support.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace {

using Lines = std::vector<std::string>;

// An overlay mounted in a mount namespace of this test process's own (its children, the runs
// of the program, see it; nothing outside does): a tmpfs below, the test's temporary directory
// (on disk) above, without xino. There directories show the overlay's device and numbers it
// hands out afresh whenever it loads them, and files show the upper layer's device.
class OverlayDir {
 public:
  // Empty when it is mounted, else why it cannot be here.
  std::string mount() {
    if (unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    // Mounts made from here on stay in this namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("mount --make-rprivate /: ") + std::strerror(errno);
    }
    for (const char* name : {"lower", "upper", "work", "merged"}) mkdir(base_.file(name).c_str(), 0755);
    if (::mount("tmpfs", base_.file("lower").c_str(), "tmpfs", 0, "size=1m") != 0) {
      return std::string("mount tmpfs: ") + std::strerror(errno);
    }
    lowerMounted_ = true;
    return mountOverlay();
  }

  // Unmounted and mounted again: the overlay forgets the numbers it gave its directories.
  std::string remount() {
    umount2(path().c_str(), MNT_DETACH);
    overlayMounted_ = false;
    return mountOverlay();
  }

  ~OverlayDir() {
    if (overlayMounted_) umount2(path().c_str(), MNT_DETACH);
    if (lowerMounted_) umount2(base_.file("lower").c_str(), MNT_DETACH);
  }

  std::string path() const { return base_.file("merged"); }
  std::string file(const std::string& name) const { return path() + "/" + name; }

 private:
  std::string mountOverlay() {
    std::string options = "lowerdir=" + base_.file("lower") + ",upperdir=" + base_.file("upper") +
                          ",workdir=" + base_.file("work") + ",xino=off";
    if (::mount("overlay", path().c_str(), "overlay", 0, options.c_str()) != 0) {
      return std::string("mount overlay: ") + std::strerror(errno);
    }
    overlayMounted_ = true;
    return {};
  }

  TempDir base_;
  bool lowerMounted_ = false;
  bool overlayMounted_ = false;
};

// Bytes that do not compress, so that three pages make a larger archive than one.
std::string noise(size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (auto& c : s) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>('!' + (seed >> 16) % 90);
  }
  return s;
}

dev_t deviceOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_dev;
}

bool hasBirthTime(const std::string& path) {
  struct statx st {};
  return statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &st) == 0 && (st.stx_mask & STATX_BTIME);
}

TEST(ClaimOnOverlay, ListsAreFetchedAndALeftoverIsKnownAfterARemount) {
  OverlayDir overlay;
  if (std::string why = overlay.mount(); !why.empty()) {
    GTEST_SKIP() << "an overlay cannot be mounted here (" << why << "), so this is not tested";
  }
  const std::string& dir = overlay.path();
  writeFile(overlay.file("news.txt"), "");
  if (deviceOf(dir) == deviceOf(overlay.file("news.txt"))) {
    GTEST_SKIP() << "this overlay shows one device for files and directories, so this is not tested";
  }
  // Without one a leftover there is not known once the overlay forgets its numbers.
  if (!hasBirthTime(dir)) GTEST_SKIP() << "the upper layer keeps no birth time, so this is not tested";

  TestServer server;
  std::string lines;
  for (int i = 1; i <= 3; i++) {
    server.on("/p" + std::to_string(i), Response{.body = noise(3000, i)});
    lines += server.url("/p" + std::to_string(i)) + "\n";
  }
  writeFile(overlay.file("news.txt"), lines);
  // The pages fit under the file size limit and their archive does not: the directory stays,
  // as after a crash, with the claim that records it.
  auto first = runProgram(dir, {"-q"}, {}, 120, {{RLIMIT_FSIZE, 4096}});
  EXPECT_EQ(first.status, 0) << first.err;
  ASSERT_GE(first.outLines().size(), 2u) << first.out;
  EXPECT_EQ(first.outLines()[1].rfind("error creating zip: ", 0), 0u) << first.out;
  ASSERT_TRUE(fileExists(overlay.file("news/3.html")));

  // A directory the user made stays the user's on the overlay too.
  ASSERT_EQ(mkdir(overlay.file("mine").c_str(), 0755), 0);
  writeFile(overlay.file("mine/notes.txt"), "keep");
  writeFile(overlay.file("mine.txt"), "");
  ASSERT_EQ(overlay.remount(), "");

  // One request at a time, so that the pages are numbered in the list's order.
  auto second = runProgram(dir, {"-q", "-p", "1", "-r", "1"});
  EXPECT_EQ(second.status, 0) << second.err;
  ASSERT_GE(second.outLines().size(), 2u) << second.out;
  auto log = logMessages(dir);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "news.txt: removed news, left by an earlier run that did not finish; fetching the list afresh");
  auto files = archiveFiles(overlay.file("news.zip"));
  EXPECT_EQ(files.size(), 5u);
  EXPECT_TRUE(files["news/3.html"] == noise(3000, 3));
  EXPECT_EQ(second.outLines()[1],
            "error creating dir mine: mkdir mine: File exists (not made by pagetrove: move it away to fetch this list)");
  EXPECT_EQ(readFile(overlay.file("mine/notes.txt")), "keep");
  EXPECT_EQ(entriesOf(dir), (std::set<std::string>{"mine", "mine.txt", "news.txt", "news.zip", "pagetrove.log"}));
}

TEST(ClaimRecord, ReachesTheDiskBeforeTheDirectoryTakesItsName) {
  // The preloaded probe refuses, as a power cut would undo, a rename that gives a directory a
  // list's name while that list's claim file holds a write not yet flushed.
  TestServer server;
  server.on("/a", Response{.body = "first"});
  TempDir dir;
  writeFile(dir.file("list.txt"), server.url("/a") + "\n");
  RunOutput run = runProgram(dir.path(), {"-q"}, preloadEnv(CLAIM_FLUSH_PROBE_LIB));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.outLines().size(), 4u) << run.out;
  EXPECT_EQ(archiveFiles(dir.file("list.zip"))["list/1.html"], "first");
  EXPECT_EQ(entriesOf(dir.path()), (std::set<std::string>{"list.txt", "list.zip", "pagetrove.log"}));
}

TEST(ClaimNames, AListWhoseHiddenNamesWouldNotFitFailsBeforeAnythingIsFetched) {
  // The longest name a list makes beside itself is its archive's hidden name while it is
  // named, 30 bytes more than the name before the first dot: 225 bytes fit a limit of 255.
  struct Case {
    size_t stemBytes;
    bool fetched;
  };
  constexpr Case kCases[] = {{225, true}, {226, false}, {239, false}, {240, false}};
  TestServer server;
  server.on("/a", Response{.body = "page"});
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.stemBytes);
    TempDir dir;
    if (pathconf(dir.path().c_str(), _PC_NAME_MAX) != 255) GTEST_SKIP() << "names here do not hold 255 bytes";
    const std::string stem(c.stemBytes, 'n');
    writeFile(dir.file(stem + ".txt"), server.url("/a") + "\n");
    const size_t requestsBefore = server.requestCount();
    RunOutput run = runProgram(dir.path(), {"-q"});
    EXPECT_EQ(run.status, 0) << run.err;
    if (c.fetched) {
      EXPECT_EQ(run.outLines().size(), 4u) << run.out;
      EXPECT_EQ(archiveFiles(dir.file(stem + ".zip"))[stem + "/1.html"], "page");
      EXPECT_EQ(entriesOf(dir.path()), (std::set<std::string>{stem + ".txt", stem + ".zip", "pagetrove.log"}));
    } else {
      const std::string failure = "error creating dir " + stem + ": File name too long (" + std::to_string(c.stemBytes) +
                                  " bytes; at most 225 before the list's first dot)";
      ASSERT_GE(run.outLines().size(), 2u) << run.out;
      EXPECT_EQ(run.outLines()[1], failure);
      EXPECT_EQ(logMessages(dir.path()), Lines{failure});
      EXPECT_EQ(server.requestCount(), requestsBefore);
      EXPECT_EQ(entriesOf(dir.path()), (std::set<std::string>{stem + ".txt", "pagetrove.log"}));
    }
  }
}

}  // namespace
