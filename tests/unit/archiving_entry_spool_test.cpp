// Pages compressed ahead of time: an archive made with the spool has the same entries, headers
// and data as one made by reading every file, and a page whose file changed is read again.
#include "archiving/entry_spool.h"

#include <climits>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "archiving/pending_file.h"
#include "archiving/zipit.h"
#include "common/file.h"
#include "support/temp_dir.h"
#include "support/zip_reader.h"

namespace {

std::string pageBody(int n) {
  std::string body = "<html><body>\n";
  for (int i = 0; i < n * 30; i++) body += "<p>line " + std::to_string(i * n) + " of page " + std::to_string(n) + "</p>\n";
  return body + "</body></html>\n";
}

// The list directory "news" with pages 1..count and an index.
std::string writePages(const TempDir& dir, int count) {
  std::string list = dir.file("news");
  EXPECT_EQ(mkdir(list.c_str(), 0755), 0);
  for (int n = 1; n <= count; n++) writeFile(list + "/" + std::to_string(n) + ".html", pageBody(n));
  writeFile(list + "/index.txt", "index\n");
  return list;
}

// A spool for news.zip holding pages 1..count but those in skip, compressed from their bodies.
std::unique_ptr<EntrySpool> spoolPages(const TempDir& dir, int count, const std::vector<int>& skip = {},
                                       PendingFile::Naming naming = PendingFile::Naming::unnamed) {
  auto spool = EntrySpool::create(dir.file("news.zip"), naming);
  EXPECT_TRUE(spool.ok()) << spool.error().text;
  if (!spool.ok()) return nullptr;
  for (int n = 1; n <= count; n++) {
    if (std::find(skip.begin(), skip.end(), n) != skip.end()) continue;
    std::string out;
    auto sums = deflateWhole(pageBody(n), out);
    EXPECT_TRUE(sums.ok());
    EXPECT_FALSE((*spool)->addPage(static_cast<uint64_t>(n), out, *sums));
  }
  return std::move(*spool);
}

// Archived as a list's directory of pages 1..count when spool is given, else from a listing.
std::vector<ZipEntryInfo> archive(const TempDir& dir, const std::string& list, const std::string& name, int count,
                                  EntrySpool* spool) {
  std::string target = dir.file(name);
  DirLayout layout;
  if (spool) layout = {.suffix = ".html", .count = static_cast<uint64_t>(count), .lastName = "index.txt"};
  EXPECT_FALSE(zipit(list, target, layout, spool));
  auto entries = readZip(target);
  EXPECT_TRUE(entries.ok()) << entries.error().text;
  EXPECT_FALSE(checkWithStandardTools(target));
  return entries.ok() ? *entries : std::vector<ZipEntryInfo>{};
}

uint64_t spooledSize(int n) {
  std::string out;
  auto sums = deflateWhole(pageBody(n), out);
  return sums.ok() ? sums->compressedSize : 0;
}

// The paths this process's open files had when they were unlinked.
std::set<std::string> unlinkedOpenFiles() {
  constexpr std::string_view kUnlinked = " (deleted)";
  std::set<std::string> paths;
  for (const auto& fd : entriesOf("/proc/self/fd")) {
    char buf[PATH_MAX];
    ssize_t n = readlink(("/proc/self/fd/" + fd).c_str(), buf, sizeof buf);
    std::string_view path(buf, n > 0 ? static_cast<size_t>(n) : 0);
    if (path.ends_with(kUnlinked)) paths.emplace(path.substr(0, path.size() - kUnlinked.size()));
  }
  return paths;
}

void expectSameEntries(const std::vector<ZipEntryInfo>& a, const std::vector<ZipEntryInfo>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); i++) {
    SCOPED_TRACE(a[i].name);
    EXPECT_EQ(a[i].name, b[i].name);
    EXPECT_EQ(a[i].method, b[i].method);
    EXPECT_EQ(a[i].flags, b[i].flags);
    EXPECT_EQ(a[i].dosTime, b[i].dosTime);
    EXPECT_EQ(a[i].dosDate, b[i].dosDate);
    EXPECT_EQ(a[i].externalAttrs, b[i].externalAttrs);
    EXPECT_EQ(a[i].crc32, b[i].crc32);
    EXPECT_EQ(a[i].uncompressedSize, b[i].uncompressedSize);
    EXPECT_EQ(a[i].data, b[i].data);
  }
}

TEST(EntrySpool, ArchiveMatchesOneReadFromTheFiles) {
  // 123 pages: names of one, two and three digits interleave in name order.
  TempDir dir;
  std::string list = writePages(dir, 123);
  // A page number whose file was never made has no entry.
  ASSERT_EQ(unlink((list + "/50.html").c_str()), 0);
  auto plain = archive(dir, list, "plain.zip", 123, nullptr);
  ASSERT_EQ(plain.size(), 124u);
  EXPECT_EQ(plain[1].name, "news/1.html");
  EXPECT_EQ(plain[2].name, "news/10.html");
  EXPECT_EQ(plain[3].name, "news/100.html");
  auto spool = spoolPages(dir, 123);
  auto spooled = archive(dir, list, "spooled.zip", 123, spool.get());
  expectSameEntries(plain, spooled);
  // The spool's bytes were copied, not the files compressed again.
  ASSERT_EQ(spooled.size(), 124u);
  EXPECT_EQ(spooled[2].compressedSize, spooledSize(10));
  EXPECT_EQ(spooled[3].compressedSize, spooledSize(100));
}

// Pages added together, in runs of consecutive numbers longer than one write of records, out
// of order and with gaps, are copied as pages added alone are; numbers left out are read from
// their files.
TEST(EntrySpool, PagesAddedTogetherAreCopiedAsPagesAddedAlone) {
  TempDir dir;
  std::string list = writePages(dir, 123);
  auto plain = archive(dir, list, "plain.zip", 123, nullptr);
  auto spool = EntrySpool::create(dir.file("news.zip"));
  ASSERT_TRUE(spool.ok()) << spool.error().text;
  std::vector<std::vector<int>> groups = {{}, {41, 43, 42}, {44}, {46, 48, 50, 51, 52, 53}};
  for (int n = 1; n <= 40; n++) groups[0].push_back(n);
  for (int n = 54; n <= 123; n += 10) groups.push_back({n, n + 1, n + 2, n + 3, n + 4, n + 5, n + 6, n + 7, n + 8, n + 9});
  for (const auto& group : groups) {
    std::string bytes;
    std::vector<EntrySpool::PageSums> sums;
    for (int n : group) {
      if (n > 123) continue;
      auto s = deflateWhole(pageBody(n), bytes);
      ASSERT_TRUE(s.ok());
      sums.push_back({static_cast<uint64_t>(n), *s});
    }
    EXPECT_FALSE((*spool)->addPages(bytes, sums));
  }
  auto spooled = archive(dir, list, "spooled.zip", 123, spool->get());
  expectSameEntries(plain, spooled);
  ASSERT_EQ(spooled.size(), 125u);  // the directory, 123 pages and the index
  for (size_t i = 1; i < spooled.size() - 1; i++) {
    const int n = std::stoi(spooled[i].name.substr(5));
    SCOPED_TRACE(spooled[i].name);
    if (n == 45 || n == 47 || n == 49) continue;  // compressed from the file, by zlib
    EXPECT_EQ(spooled[i].compressedSize, spooledSize(n));
  }
}

TEST(EntrySpool, PagesItDoesNotHoldOrThatChangedAreReadFromTheirFiles) {
  TempDir dir;
  std::string list = writePages(dir, 12);
  auto spool = spoolPages(dir, 12, {7});
  writeFile(list + "/3.html", pageBody(3) + "more");
  // A file the list did not make: the directory's names are then read and sorted.
  writeFile(list + "/2.htm", "stray");
  auto plain = archive(dir, list, "plain.zip", 12, nullptr);
  auto mixed = archive(dir, list, "mixed.zip", 12, spool.get());
  expectSameEntries(plain, mixed);
  for (size_t i = 0; i < mixed.size(); i++) {
    const auto& e = mixed[i];
    if (e.name == "news/3.html" || e.name == "news/7.html") {
      EXPECT_EQ(e.compressedSize, plain[i].compressedSize) << e.name;
    } else if (e.name != "news/" && e.name != "news/index.txt" && e.name != "news/2.htm") {
      EXPECT_EQ(e.compressedSize, spooledSize(std::stoi(e.name.substr(5)))) << e.name;
    }
  }
}

// Where the file system has no unnamed files, the scratch files take hidden names of the
// archive's, which the next run of the list removes and never reads as a list, and lose them
// at once.
TEST(EntrySpool, ScratchFilesThatMustHaveANameHaveTheArchivesHiddenOneForAnInstant) {
  TempDir dir;
  std::string list = writePages(dir, 12);
  const std::set<std::string> before = unlinkedOpenFiles();
  auto spool = spoolPages(dir, 12, {}, PendingFile::Naming::hidden);
  ASSERT_TRUE(spool);
  EXPECT_EQ(entriesOf(dir.path()), std::set<std::string>{"news"});
  std::vector<std::string> scratch;
  for (const auto& path : unlinkedOpenFiles()) {
    if (!before.count(path)) scratch.push_back(path);
  }
  ASSERT_EQ(scratch.size(), 2u);
  const std::string realDir = std::filesystem::canonical(dir.path()).string() + "/";
  for (const auto& path : scratch) {
    EXPECT_EQ(parentPrefix(path), realDir) << path;
    EXPECT_EQ(pendingFileTarget(path.substr(realDir.size())), "news.zip") << path;
  }
  auto plain = archive(dir, list, "plain.zip", 12, nullptr);
  expectSameEntries(plain, archive(dir, list, "news.zip", 12, spool.get()));
}

}  // namespace
