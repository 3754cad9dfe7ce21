/*
 * Runs zipit on real directories and files, then reads the archive back and compares names, order,
 * header fields and contents with what is on disk. The tests use relative paths, so the fixture
 * gives each one a temporary working directory, and tests that change directory per case return to
 * the fixture's at the end. Archives are read by the test reader and, in most tests, by standard
 * tools as well. Failure cases check that the source and an older archive survive and that no
 * temporary name is left.
 */
#include <algorithm>
#include "archiving/zipit.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/zip_reader.h"

namespace {

// 2021-03-04 05:06:07 UTC: odd seconds, so the two-second rounding shows.
time_t sampleTime() {
  // The fields count years from 1900 and months from 0, so 121 and 2 mean March 2021. timegm reads
  // them as UTC, which keeps the value independent of the machine's time zone.
  struct tm tm {};
  tm.tm_year = 121;
  tm.tm_mon = 2;
  tm.tm_mday = 4;
  tm.tm_hour = 5;
  tm.tm_min = 6;
  tm.tm_sec = 7;
  return timegm(&tm);
}
// MS-DOS time stores seconds halved in its low five bits: 7 / 2 gives 3, which reads back as 6
// seconds.
constexpr uint16_t kSampleDosTime = (5 << 11) | (6 << 5) | 3;
// The year is counted from 1980, so 2021 is 41, while month and day count from 1.
constexpr uint16_t kSampleDosDate = (41 << 9) | (3 << 5) | 4;

void setModTime(const std::string& path, time_t t) {
  // The first element is the access time and the second the modification time. With
  // AT_SYMLINK_NOFOLLOW a link gets the time itself, not its target.
  struct timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::string pageBody(int n) {
  std::string body = "<!DOCTYPE html>\n<html><head><title>Page " + std::to_string(n) + "</title></head><body>\n";
  // The length and the numbers both depend on n, 40 items for page 1 and 480 for page 12, so
  // contents swapped between entries would be noticed.
  for (int i = 0; i < n * 40; i++) body += "<p class=\"item\">item " + std::to_string(i * n) + "</p>\n";
  return body + "</body></html>\n";
}

std::vector<std::string> names(const std::vector<ZipEntryInfo>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

// Runs each test in a fresh temporary working directory, as the program runs in its own.
class ZipitTest : public InTempWorkingDir {
 protected:
  // Makes a list's directory news with index.txt and pages 1.html..pages.html.
  void makeListDir(const std::string& name, int pages) {
    ASSERT_EQ(mkdir(name.c_str(), 0755), 0);
    std::string index;
    for (int i = 1; i <= pages; i++) {
      std::string page = name + "/" + std::to_string(i) + ".html";
      writeFile(page, pageBody(i));
      index += "http://example.com/" + std::to_string(i) + ", " + page + "\n";
    }
    writeFile(name + "/index.txt", index);
  }

  // Reads the archive, failing the test on anything the reader or the standard tools reject.
  std::vector<ZipEntryInfo> readChecked(const std::string& archive) {
    auto entries = readZip(archive);
    EXPECT_TRUE(entries.ok()) << (entries.ok() ? "" : entries.error().text);
    // The entry names are relative to the working directory, so that is where the tools look for
    // the files to compare with.
    if (auto err = checkWithStandardTools(archive, dir_.path())) ADD_FAILURE() << err->text;
    // After a failure has been recorded an empty list is returned, so callers can go on without
    // touching a missing result.
    return entries.ok() ? *entries : std::vector<ZipEntryInfo>{};
  }
};

TEST_F(ZipitTest, ListDirectoryGivesEntriesInWalkOrderWithEveryHeaderField) {
  makeListDir("news", 12);
  ASSERT_EQ(chmod("news/7.html", 0444), 0);  // owner may not write: MS-DOS read-only bit
  std::vector<std::string> paths = {"news", "news/index.txt"};
  for (int i = 1; i <= 12; i++) paths.push_back("news/" + std::to_string(i) + ".html");
  // The times are set once all files exist, because creating a file in news would move the
  // directory's own modification time again.
  for (const auto& p : paths) setModTime(p, sampleTime());

  ASSERT_EQ(zipit("news", "news.zip"), std::nullopt);

  auto entries = readChecked("news.zip");
  // Names sort by bytes, not by number: '.' comes before '0', so 1.html precedes 10.html, and
  // 12.html precedes 2.html.
  std::vector<std::string> expected = {"news/",       "news/1.html", "news/10.html", "news/11.html", "news/12.html",
                                       "news/2.html", "news/3.html", "news/4.html",  "news/5.html",  "news/6.html",
                                       "news/7.html", "news/8.html", "news/9.html",  "news/index.txt"};
  ASSERT_EQ(names(entries), expected);
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    bool isDir = e.name == "news/";
    struct stat st;
    ASSERT_EQ(stat(isDir ? "news" : e.name.c_str(), &st), 0);
    // Method 0 is stored, used for the directory without data, and 8 is Deflate.
    EXPECT_EQ(e.method, isDir ? 0 : 8);
    // The high byte 3 says the attributes are Unix ones, and the low byte 0x14 is 20, for version
    // 2.0 of the format.
    EXPECT_EQ(e.versionMadeBy, 0x0314);
    EXPECT_EQ(e.versionNeeded, 20);
    // Bit 3 says that CRC and sizes follow the data in a descriptor, which is why the three local
    // fields below are zero.
    EXPECT_EQ(e.flags, 0x0008);
    EXPECT_EQ(e.dosTime, kSampleDosTime);
    EXPECT_EQ(e.dosDate, kSampleDosDate);
    // The Unix mode fills the upper 16 bits. The low byte holds MS-DOS attributes, 0x10 for a
    // directory and 0x01 for read-only.
    uint32_t attrs = (static_cast<uint32_t>(st.st_mode) << 16) | (isDir ? 0x10 : 0) |
                     (e.name == "news/7.html" ? 0x01 : 0);
    EXPECT_EQ(e.externalAttrs, attrs);
    EXPECT_EQ(e.externalAttrs >> 16, (isDir ? S_IFDIR | 0755u : S_IFREG | (e.name == "news/7.html" ? 0444u : 0644u)));
    EXPECT_EQ(e.localExtra, "");
    EXPECT_EQ(e.centralExtra, "");
    EXPECT_EQ(e.localCrc32, 0u);
    EXPECT_EQ(e.localCompressedSize, 0u);
    EXPECT_EQ(e.localUncompressedSize, 0u);
    // Signature, CRC and two sizes of 4 bytes each make 16; ZIP64 sizes would make it 24.
    EXPECT_EQ(e.descriptorSize, 16u);
    EXPECT_EQ(e.data, isDir ? "" : readFile(e.name));
    if (!isDir) { EXPECT_LT(e.compressedSize, e.uncompressedSize); }
  }
}

// A layout spares the listing only where the directory holds nothing but its names and they
// sort as their digits do: the entries come in byte-wise order whatever it says.
TEST_F(ZipitTest, EntriesComeInNameOrderWhateverTheLayout) {
  struct Case {
    const char* what;
    const char* suffix;  // of the files "1<suffix>" to "12<suffix>", beside "index.txt"
    DirLayout layout;
  };
  // Twelve numbered files exist in every case. A count of 30 names files that are not there, 11
  // leaves the twelfth unnamed, and a missing lastName leaves index.txt unnamed. With "_p" the
  // name 10_p sorts before 1_p, because '0' is a lower byte than '_', so the order expected of
  // ".html" names does not hold.
  const Case kCases[] = {
      {"a list's directory", ".html", {.suffix = ".html", .count = 12, .lastName = "index.txt"}},
      {"numbers without a file", ".html", {.suffix = ".html", .count = 30, .lastName = "index.txt"}},
      {"a file past the count", ".html", {.suffix = ".html", .count = 11, .lastName = "index.txt"}},
      {"a file the layout does not name", ".html", {.suffix = ".html", .count = 12}},
      {"names that do not sort as their digits", "_p", {.suffix = "_p", .count = 12, .lastName = "index.txt"}},
  };
  for (size_t i = 0; i < std::size(kCases); i++) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.what);
    std::string dir = "d";
    dir += std::to_string(i);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    for (int n = 1; n <= 12; n++) writeFile(dir + "/" + std::to_string(n) + c.suffix, pageBody(n));
    writeFile(dir + "/index.txt", "index\n");
    std::vector<std::string> expected = {dir + "/"};
    // entriesOf returns a std::set of strings, whose byte-wise order supplies the expected
    // sequence independently of zipit.
    for (const auto& name : entriesOf(dir)) expected.push_back(dir + "/" + name);
    ASSERT_EQ(zipit(dir, dir + ".zip", c.layout), std::nullopt);
    EXPECT_EQ(names(readChecked(dir + ".zip")), expected);
  }
}

struct TreeCase {
  const char* what;
  std::vector<std::string> dirs;   // made in this order
  std::vector<std::string> files;  // each holds its own path
  // Passed to zipit as written; entry names start at its last component, whatever directories or
  // trailing slash surround it.
  std::string source;
  std::vector<std::string> expected;
  std::string root;                // where the entry names start, for comparing contents
};

TEST_F(ZipitTest, EntryNamesFollowTheWalk) {
  // Each directory is sorted by bare names, so "a" and its contents come before "a.txt". Sorting
  // whole paths would put "news/a.txt" before "news/a/x", since '.' is a lower byte than '/'. The
  // bytes compare as unsigned, which puts 0xC3 after '~'.
  const TreeCase cases[] = {
      {"empty list", {"news"}, {"news/index.txt"}, "news", {"news/", "news/index.txt"}, ""},
      {"byte-wise order, sub-directory contents right after it",
       {"news", "news/a", "news/Z"},
       {"news/a.txt", "news/a/x", "news/B", "news/\xc3\xa9.html", "news/~"},
       "news",
       {"news/", "news/B", "news/Z/", "news/a/", "news/a/x", "news/a.txt", "news/~", "news/\xc3\xa9.html"},
       ""},
      {"trailing slash on source", {"news"}, {"news/index.txt"}, "news/", {"news/", "news/index.txt"}, ""},
      {"source below the working directory",
       {"lists", "lists/news"},
       {"lists/news/index.txt"},
       "lists/news",
       {"news/", "news/index.txt"},
       "lists"},
      {"plain file", {}, {"page.html"}, "page.html", {"page.html"}, ""},
      {"plain file below the working directory", {"sub"}, {"sub/page.html"}, "sub/page.html", {"page.html"}, "sub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir work;
    ASSERT_EQ(chdir(work.path().c_str()), 0);
    for (const auto& d : c.dirs) ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    for (const auto& f : c.files) writeFile(f, "<p>" + f + "</p>");
    ASSERT_EQ(zipit(c.source, "out.zip"), std::nullopt);

    auto entries = readZip("out.zip");
    ASSERT_TRUE(entries.ok()) << entries.error().text;
    EXPECT_EQ(names(*entries), c.expected);
    for (const auto& e : *entries) {
      // 0x0800 is the UTF-8 flag, added to the descriptor flag 0x0008 that every entry carries.
      EXPECT_EQ(e.flags, e.name == "news/\xc3\xa9.html" ? 0x0808 : 0x0008) << "UTF-8 flag only where needed: " << e.name;
      EXPECT_EQ(e.method, e.name.back() == '/' ? 0 : 8) << e.name;
    }
    if (auto err = checkWithStandardTools("out.zip", c.root.empty() ? work.path() : work.file(c.root))) {
      ADD_FAILURE() << err->text;
    }
  }
  // The working directory is still that of the last case, whose TempDir has already ended.
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
}

// Python's zipfile and Windows tools read a name without the UTF-8 flag as code page 437
// ("ünïcødé/1.html" as "├╝n├»c├╕d├⌐/1.html"); the flag goes on names that are UTF-8 and not
// plain ASCII, never on bytes that are not UTF-8.
TEST_F(ZipitTest, NonAsciiUtf8NamesCarryTheUtf8Flag) {
  // The literal is split because a hex escape takes in every hex digit after it: "\xaf" followed
  // directly by "c" would be read as one longer escape.
  const std::string dir = "\xc3\xbc" "n\xc3\xaf" "c\xc3\xb8" "d\xc3\xa9";  // ünïcødé
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  // The byte 0xFF never occurs in UTF-8, so the second name is not valid text. Each file holds its
  // own name as content.
  for (const auto& name : {"1.html", "\xff.html", "index.txt"}) writeFile(dir + "/" + name, name);
  ASSERT_EQ(zipit(dir, "list.zip"), std::nullopt);
  std::map<std::string, uint16_t> flags;
  std::vector<std::string> stored;
  for (const auto& e : readChecked("list.zip")) {
    flags[e.name] = e.flags;
    stored.push_back(e.name);
  }
  auto listed = unzipNames("list.zip");
  ASSERT_TRUE(listed.ok()) << listed.error().text;
  EXPECT_EQ(*listed, stored);
  // The flag is judged on the whole entry name: index.txt gets it for its directory's sake, while
  // the name with 0xFF goes without although its directory part is valid UTF-8.
  EXPECT_EQ(flags, (std::map<std::string, uint16_t>{{dir + "/", 0x0808},
                                                    {dir + "/1.html", 0x0808},
                                                    {dir + "/\xff.html", 0x0008},
                                                    {dir + "/index.txt", 0x0808}}));
}

struct TimeCase {
  const char* what;
  time_t mtime;
  uint16_t dosTime;
  uint16_t dosDate;
};

TEST_F(ZipitTest, ModificationTimeIsMsDosTimeInUtc) {
  // 315532800 is 1980-01-01 00:00:00 UTC, the earliest date the format can hold. Adding 86399
  // gives 23:59:59, whose seconds are stored as 59 / 2 = 29.
  const TimeCase cases[] = {
      {"odd seconds round down", sampleTime(), kSampleDosTime, kSampleDosDate},
      {"first MS-DOS day", 315532800, 0, (1 << 5) | 1},
      {"before 1980 is held at 1980", 0, 0, (1 << 5) | 1},
      {"last second of a day", 315532800 + 86399, (23 << 11) | (59 << 5) | 29, (1 << 5) | 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile("page.html", "x");
    // This has to follow the write, which sets the modification time to the present.
    setModTime("page.html", c.mtime);
    ASSERT_EQ(zipit("page.html", "page.zip"), std::nullopt);
    auto entries = readZip("page.zip");
    ASSERT_TRUE(entries.ok()) << entries.error().text;
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].dosTime, c.dosTime);
    EXPECT_EQ((*entries)[0].dosDate, c.dosDate);
  }
}

TEST_F(ZipitTest, ReplacesAnExistingArchiveKeepingItsPermissions) {
  makeListDir("news", 2);
  writeFile("news.zip", "an older archive");
  ASSERT_EQ(chmod("news.zip", 0640), 0);
  ASSERT_EQ(zipit("news", "news.zip"), std::nullopt);
  EXPECT_EQ(names(readChecked("news.zip")), (std::vector<std::string>{"news/", "news/1.html", "news/2.html", "news/index.txt"}));
  struct stat st;
  ASSERT_EQ(stat("news.zip", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  for (const auto& name : entriesOf(".")) EXPECT_FALSE(isArchiveTempName(name)) << name;
}

struct FailCase {
  const char* what;
  std::string target;
  std::string expected;
  // A plain function pointer, so the lambdas capture nothing and reach the files by paths relative
  // to the case's working directory.
  void (*breakIt)();
};

TEST_F(ZipitTest, FailureKeepsTheDirectoryAndAnyOlderArchiveAndLeavesNoTempFile) {
  const FailCase cases[] = {
      {"a page that cannot be opened", "news.zip", "open news/3.html: No such file or directory",
       [] {
         // A dangling link: unreadable for root as well, where chmod 000 would not stop reading.
         ASSERT_EQ(unlink("news/3.html"), 0);
         ASSERT_EQ(symlink("gone.html", "news/3.html"), 0);
       }},
      {"a page that is not a regular file", "news.zip", "open news/3.html: not a regular file",
       [] {
         ASSERT_EQ(unlink("news/3.html"), 0);
         // A blocking open of a FIFO for reading waits for a writer, and none ever comes here, so
         // zipit has to refuse the page without such a wait.
         ASSERT_EQ(mkfifo("news/3.html", 0644), 0);
       }},
      {"a link to a directory", "news.zip", "open news/3.html: not a regular file",
       [] {
         ASSERT_EQ(unlink("news/3.html"), 0);
         // The link leads back to news itself, so following it as a directory would never come to
         // an end.
         ASSERT_EQ(symlink(".", "news/3.html"), 0);
       }},
      {"no source", "news.zip", "stat news: No such file or directory",
       [] { ASSERT_EQ(rename("news", "elsewhere"), 0); }},
      {"target's directory missing", "nodir/news.zip", "open nodir/news.zip: No such file or directory", [] {}},
      {"target is a directory", "news.zip", "rename news.zip: Is a directory",
       [] {
         // The archive from the first run holds the name, and mkdir fails while it exists.
         ASSERT_EQ(unlink("news.zip"), 0);
         ASSERT_EQ(mkdir("news.zip", 0755), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir work;
    ASSERT_EQ(chdir(work.path().c_str()), 0);
    makeListDir("news", 4);
    ASSERT_EQ(zipit("news", "news.zip"), std::nullopt);
    std::string older = readFile("news.zip");
    c.breakIt();
    // Listed after the damage, so the comparison shows only what zipit itself changed.
    std::set<std::string> before = entriesOf("news");

    auto err = zipit("news", c.target);
    ASSERT_NE(err, std::nullopt);
    EXPECT_EQ(err->text, c.expected);
    EXPECT_EQ(entriesOf("news"), before);
    // The page is absent when the case has renamed the whole directory away, so there is nothing
    // to compare then.
    if (fileExists("news/1.html")) { EXPECT_EQ(readFile("news/1.html"), pageBody(1)); }
    struct stat st;
    // In the last case news.zip is a directory, which has no older content to compare.
    if (stat("news.zip", &st) == 0 && S_ISREG(st.st_mode)) { EXPECT_EQ(readFile("news.zip"), older); }
    for (const auto& name : entriesOf(".")) EXPECT_FALSE(isArchiveTempName(name)) << name;
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  }
}

TEST_F(ZipitTest, UnreadablePageFailsWithPermissionDenied) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode; the dangling-link case covers this";
  makeListDir("news", 3);
  ASSERT_EQ(chmod("news/3.html", 0), 0);
  auto err = zipit("news", "news.zip");
  ASSERT_NE(err, std::nullopt);
  EXPECT_EQ(err->text, "open news/3.html: Permission denied");
  // There was no older archive, so a failed run must not leave even a partial one under the
  // target's name.
  EXPECT_FALSE(fileExists("news.zip"));
}

TEST_F(ZipitTest, ArchiveInsideItsOwnSourceIsRefused) {
  makeListDir("news", 1);
  ASSERT_EQ(mkdir("news/sub", 0755), 0);
  for (const char* target : {"news/news.zip", "news/sub/news.zip"}) {
    auto err = zipit("news", target);
    ASSERT_NE(err, std::nullopt) << target;
    EXPECT_EQ(err->text, std::string("create ") + target + ": inside news, the directory being archived");
  }
  // The three are 1.html, index.txt and sub, so anything more was left by a refused run.
  EXPECT_EQ(entriesOf("news").size(), 3u) << "temp file left behind";
  EXPECT_TRUE(entriesOf("news/sub").empty()) << "temp file left behind";
}

TEST(ArchiveTempName, RecognisesOnlyTheTempPattern) {
  struct Case {
    const char* name;
    bool isTemp;
  };
  // A match needs the prefix at the very start, a target name that is not empty, and a dash
  // followed by six letters or digits at the end.
  constexpr Case kCases[] = {
      {".pagetrove-partial-news.zip-Ab3dE9", true},
      {".pagetrove-partial-a.b.zip-000000", true},
      {"news.zip", false},
      {"news.txt", false},
      {".pagetrove-partial-news.zip", false},
      {".pagetrove-partial-news.zip-Ab3dE", false},
      {".pagetrove-partial-news.zip-Ab3d.9", false},
      {".pagetrove-partial--Ab3dE9", false},
      {"x.pagetrove-partial-news.zip-Ab3dE9", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(isArchiveTempName(c.name), c.isTemp) << c.name;
}

// 65,535 or more entries do not fit the classic end record's counts.
TEST_F(ZipitTest, ManyEntriesGetZip64EndRecords) {
  constexpr int kFiles = 65535;  // plus the directory's entry: 65,536
  ASSERT_EQ(mkdir("big", 0755), 0);
  for (int i = 0; i < kFiles; i++) {
    std::string name = "big/" + std::to_string(i);
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Each file holds its own path, so the content of an entry can later be checked against its
    // name alone.
    ASSERT_EQ(write(fd, name.data(), name.size()), static_cast<ssize_t>(name.size()));
    close(fd);
  }
  ASSERT_EQ(zipit("big", "big.zip"), std::nullopt);

  auto archive = readZipArchive("big.zip");
  ASSERT_TRUE(archive.ok()) << archive.error().text;
  EXPECT_TRUE(archive->zip64End);
  // 0xFFFF in the classic record is the mark that sends readers to the ZIP64 record, where the
  // real count of 65,536 stands.
  EXPECT_EQ(archive->endEntryCount, 0xFFFF);
  ASSERT_EQ(archive->entries.size(), kFiles + 1u);
  EXPECT_EQ(archive->entries[0].name, "big/");
  EXPECT_EQ(archive->entries[1].name, "big/0");
  EXPECT_EQ(archive->entries[2].name, "big/1");
  EXPECT_EQ(archive->entries[3].name, "big/10");
  // The directory is read in several batches; together they keep byte-wise order throughout.
  auto unordered = std::adjacent_find(archive->entries.begin() + 1, archive->entries.end(),
                                      [](const auto& a, const auto& b) { return !(a.name < b.name); });
  // The predicate also catches equal neighbours. The name is streamed only when the check fails,
  // and then the iterator points at an entry, so it can be dereferenced.
  EXPECT_EQ(unordered, archive->entries.end()) << unordered->name;
  for (const auto& e : archive->entries) {
    if (e.name != "big/") { EXPECT_EQ(e.data, e.name); }
    EXPECT_EQ(e.versionNeeded, 20) << "entries themselves need no ZIP64";
  }
  if (auto err = checkWithStandardTools("big.zip", dir_.path())) ADD_FAILURE() << err->text;
}

}  // namespace
