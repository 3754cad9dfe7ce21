// Removing a directory on the pool's threads: numbered names first, then whatever else is there.
#include "common/tree_removal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

TEST(RemoveTreeWith, RemovesFilesAndSubdirectories) {
  TempDir dir;
  std::string root = dir.file("list");
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  for (int i = 1; i <= 2000; i++) writeFile(root + "/" + std::to_string(i) + ".html", "x");
  ASSERT_EQ(mkdir((root + "/sub").c_str(), 0755), 0);
  writeFile(root + "/sub/inner", "y");
  WorkerPool pool(4);
  EXPECT_FALSE(removeTreeWith(pool, root));
  EXPECT_FALSE(fileExists(root));
}

TEST(RemoveTreeWith, NumberedNamesFirstThenTheRest) {
  TempDir dir;
  std::string root = dir.file("list");
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  // Numbers with gaps, one past the count, one a directory, and other names beside them.
  for (int i = 1; i <= 1500; i++) {
    if (i % 7 != 0) writeFile(root + "/" + std::to_string(i) + ".html", "x");
  }
  writeFile(root + "/1501.html", "x");
  ASSERT_EQ(mkdir((root + "/700.html").c_str(), 0755), 0);
  writeFile(root + "/700.html/inner", "y");
  writeFile(root + "/index.txt", "1 http://a/\n");
  WorkerPool pool(4);
  EXPECT_FALSE(removeTreeWith(pool, root, {.suffix = ".html", .count = 1500, .lastName = "index.txt"}));
  EXPECT_FALSE(fileExists(root));
}

TEST(RemoveTreeWith, ReportsWhatCouldNotBeRemoved) {
  WorkerPool pool(2);
  auto err = removeTreeWith(pool, "/nonexistent-dir-of-pagetrove");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "open /nonexistent-dir-of-pagetrove: No such file or directory");
}


TEST(RemoveTreeWith, NeverFollowsALink) {
  // A link where the directory or one of its entries was is removed itself; what it points
  // at keeps every file, as when a link is swapped in between a check and the removal.
  struct Case {
    const char* what;
    const char* linkPath;  // relative to the temporary directory
    const char* removed;   // the path given to the removal
  };
  constexpr Case kCases[] = {
      {"the directory itself", "list", "list"},
      {"an entry of the directory", "list/7.html", "list"},
      {"an entry of a subdirectory", "list/sub/inner", "list"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string victim = dir.file("victim");
    ASSERT_EQ(mkdir(victim.c_str(), 0755), 0);
    for (int i = 1; i <= 3; i++) writeFile(victim + "/" + std::to_string(i) + ".html", "keep");
    std::string linkPath = dir.file(c.linkPath);
    if (linkPath != dir.file("list")) {
      ASSERT_EQ(mkdir(dir.file("list").c_str(), 0755), 0);
      ASSERT_EQ(mkdir(dir.file("list/sub").c_str(), 0755), 0);
    }
    ASSERT_EQ(symlink(victim.c_str(), linkPath.c_str()), 0);
    WorkerPool pool(2);
    EXPECT_FALSE(removeTreeWith(pool, dir.file(c.removed), {.suffix = ".html", .count = 3}));
    EXPECT_FALSE(fileExists(dir.file(c.removed)));
    EXPECT_EQ(entriesOf(victim), (std::set<std::string>{"1.html", "2.html", "3.html"}));
  }
}
}  // namespace
