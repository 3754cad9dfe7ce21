/*
 * Builds archives with ZipBuilder in a temporary directory and checks which of them isArchiveOf
 * takes for a list's archive. The answer is true when the directory's entry comes first, the index
 * comes last and the rest lie below that directory, and when the bytes are one whole archive in a
 * regular file. Some tests vary the entry names, others vary the finished file. Any other file,
 * even a missing one, must give a result holding false, not an error, so each result is asserted
 * before its value is read.
 */
#include "archiving/own_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archiving/zip_writer.h"
#include "support/temp_dir.h"

namespace {

// An archive laid out by this program's writer with the given entry names; a name ending in
// "/" is a directory.
std::string writeArchive(const TempDir& dir, const std::string& file, const std::vector<std::string>& names) {
  std::string path = dir.file(file);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_GE(fd, 0);
  {
    // The inner scope ends the builder before close(fd), so it never outlives the descriptor it
    // writes to.
    ZipBuilder zip(fd, path);
    for (const auto& name : names) {
      ZipEntryHeader header;
      header.name = name;
      header.method = kMethodStored;
      header.mode = name.ends_with("/") ? (S_IFDIR | 0755) : (S_IFREG | 0644);
      std::string data = name.ends_with("/") ? "" : "data of " + name;
      EXPECT_EQ(zip.addEntry(header, data, storedSums(data)), std::nullopt);
    }
    EXPECT_EQ(zip.finish(), std::nullopt);
  }
  close(fd);
  return path;
}

TEST(OwnArchive, OnlyTheShapeThisWriterGivesAListsDirectory) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    const char* root;
    bool ours;
  };
  const Case kCases[] = {
      {"a list's archive", {"news/", "news/1.html", "news/index.txt"}, "news", true},
      {"an empty list's archive", {"news/", "news/index.txt"}, "news", true},
      {"a name not in ASCII, with the UTF-8 flag", {"ünï/", "ünï/1.html", "ünï/index.txt"}, "ünï", true},
      {"another list's archive", {"news/", "news/1.html", "news/index.txt"}, "other", false},
      {"a name that only starts alike", {"newsy/", "newsy/index.txt"}, "news", false},
      {"no directory entry first", {"news/index.txt", "news/1.html", "news/index.txt"}, "news", false},
      {"the index not last", {"news/", "news/index.txt", "news/notes.txt"}, "news", false},
      {"an entry outside the directory", {"news/", "notes.txt", "news/index.txt"}, "news", false},
      {"the directory alone", {"news/"}, "news", false},
  };
  TempDir dir;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    auto ours = isArchiveOf(writeArchive(dir, "x.zip", c.names), c.root, "index.txt");
    ASSERT_TRUE(ours) << ours.error().text;
    EXPECT_EQ(*ours, c.ours);
  }
}

TEST(OwnArchive, ArchiveWithZip64EndRecordsIsRecognised) {
  std::vector<std::string> names = {"big/"};
  // With the directory and the index this makes 65,537 entries, more than a 16-bit count can hold.
  for (int i = 1; i <= 65535; i++) names.push_back("big/" + std::to_string(i) + ".html");
  names.push_back("big/index.txt");
  TempDir dir;
  auto ours = isArchiveOf(writeArchive(dir, "big.zip", names), "big", "index.txt");
  ASSERT_TRUE(ours) << ours.error().text;
  EXPECT_TRUE(*ours);
}

TEST(OwnArchive, AnythingElseOfTheNameIsNot) {
  TempDir dir;
  std::string good = readFile(writeArchive(dir, "good.zip", {"news/", "news/1.html", "news/index.txt"}));
  writeFile(dir.file("longer.zip"), good + "x");
  // One byte more or less must be enough for a refusal, though the rest is a good archive.
  writeFile(dir.file("shorter.zip"), good.substr(0, good.size() - 1));
  writeFile(dir.file("text.zip"), "http://example.com/\n");
  writeFile(dir.file("empty.zip"), "");
  ASSERT_EQ(mkdir(dir.file("dir.zip").c_str(), 0755), 0);
  // The relative target resolves beside the link, to an archive that is accepted below, so the
  // refusal is of the link itself.
  ASSERT_EQ(symlink("good.zip", dir.file("link.zip").c_str()), 0);
  for (const char* name : {"longer.zip", "shorter.zip", "text.zip", "empty.zip", "dir.zip", "link.zip", "missing.zip"}) {
    SCOPED_TRACE(name);
    auto ours = isArchiveOf(dir.file(name), "news", "index.txt");
    ASSERT_TRUE(ours) << ours.error().text;
    EXPECT_FALSE(*ours);
  }
  // The source of the altered copies is still accepted, so the refusals come from the alterations.
  auto good2 = isArchiveOf(dir.file("good.zip"), "news", "index.txt");
  ASSERT_TRUE(good2);
  EXPECT_TRUE(*good2);
}

}  // namespace
