// Removing a directory on the pool's threads: numbered names first, then whatever else is there.
#include "common/tree_removal.h"

#include <sys/stat.h>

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
  EXPECT_EQ(err->text, "lstat /nonexistent-dir-of-pagetrove: No such file or directory");
}

}  // namespace
