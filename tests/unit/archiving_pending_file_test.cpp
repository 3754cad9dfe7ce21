/*
 * Checks that a file written through PendingFile appears under its target name only on commit,
 * whole, and that nothing else stays in the directory. Most tests run once per Naming value, since
 * an unnamed and a hidden pending file must behave alike from outside. The path is create, write
 * to fd(), then commit or destruction, with the directory listed along the way to see what is
 * visible. The last test covers the hidden names a killed process leaves, which
 * removePendingLeftovers clears for one target.
 */
#include "archiving/pending_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

// ASSERT_EQ needs a function returning void, and a failure leaves only this helper, not the test
// that called it. A short write counts as a failure too.
void writeTo(const PendingFile& file, const std::string& data) {
  ASSERT_EQ(::write(file.fd(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
}

using Naming = PendingFile::Naming;

struct NamingCase {
  const char* what;
  Naming naming;
};
constexpr NamingCase kNamings[] = {{"unnamed", Naming::unnamed}, {"hidden", Naming::hidden}};

// While pending, the file is either invisible or under a hidden name the listing skips.
void expectPendingShape(const PendingFile& file, Naming naming, const TempDir& dir, const std::set<std::string>& before) {
  std::set<std::string> now = entriesOf(dir.path());
  if (naming == Naming::unnamed) {
    EXPECT_EQ(file.tempPath(), "");
    EXPECT_EQ(now, before);
    return;
  }
  ASSERT_EQ(now.size(), before.size() + 1);
  // The listing holds bare names, so the directory part of the temporary path is cut off at its
  // last slash.
  std::string base = file.tempPath().substr(file.tempPath().rfind('/') + 1);
  EXPECT_TRUE(now.count(base)) << base;
  EXPECT_TRUE(isPendingFileName(base)) << base;
}

TEST(PendingFile, CommitGivesTheWholeFileItsNameAndLeavesNothingElse) {
  for (const auto& c : kNamings) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string target = dir.file("news.zip");
    auto file = PendingFile::create(target, c.naming);
    ASSERT_TRUE(file.ok()) << file.error().text;
    expectPendingShape(*file, c.naming, dir, {});
    writeTo(*file, "whole archive");
    EXPECT_FALSE(fileExists(target));

    ASSERT_EQ(file->commit(), std::nullopt);
    EXPECT_EQ(readFile(target), "whole archive");
    EXPECT_EQ(entriesOf(dir.path()), std::set<std::string>{"news.zip"});
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    // The mask can be read only by setting it, so it is set to 0 and put back at once. With a mask
    // of 022 the expected mode is 0666 & ~022 = 0644.
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
  }
}

TEST(PendingFile, ReplacesAnExistingFileKeepingItsPermissions) {
  for (const auto& c : kNamings) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string target = dir.file("news.zip");
    writeFile(target, "older");
    // Under the common mask 022 a new file would get 0644, so finding 0640 after the commit shows
    // that the mode came from the older file.
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    auto file = PendingFile::create(target, c.naming);
    ASSERT_TRUE(file.ok()) << file.error().text;
    writeTo(*file, "newer");
    EXPECT_EQ(readFile(target), "older");
    ASSERT_EQ(file->commit(), std::nullopt);
    EXPECT_EQ(readFile(target), "newer");
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(entriesOf(dir.path()), std::set<std::string>{"news.zip"});
  }
}

TEST(PendingFile, UncommittedFileIsDiscardedAndTheOlderOneKept) {
  for (const auto& c : kNamings) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string target = dir.file("news.zip");
    writeFile(target, "older");
    {
      auto file = PendingFile::create(target, c.naming);
      ASSERT_TRUE(file.ok()) << file.error().text;
      expectPendingShape(*file, c.naming, dir, {"news.zip"});
      writeTo(*file, "half");
      PendingFile moved(std::move(*file));  // the moved-from one must not discard twice
      writeTo(moved, " written");
    }
    // Both objects have ended here without a commit, so the target must be untouched and the
    // pending data gone.
    EXPECT_EQ(readFile(target), "older");
    EXPECT_EQ(entriesOf(dir.path()), std::set<std::string>{"news.zip"});
  }
}

TEST(PendingFile, FailuresNameTheTargetAndLeaveNothingBehind) {
  for (const auto& c : kNamings) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // The parent directory does not exist, so create itself fails, and its message must give the
    // target's path in either naming.
    auto missing = PendingFile::create(dir.file("gone/news.zip"), c.naming);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text, "open " + dir.file("gone/news.zip") + ": No such file or directory");

    // A directory in the way: the rename fails, the directory stays, no temporary name remains.
    std::string target = dir.file("news.zip");
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    auto file = PendingFile::create(target, c.naming);
    ASSERT_TRUE(file.ok()) << file.error().text;
    writeTo(*file, "data");
    auto err = file->commit();
    ASSERT_NE(err, std::nullopt);
    EXPECT_EQ(err->text, "rename " + target + ": Is a directory");
    EXPECT_EQ(entriesOf(dir.path()), std::set<std::string>{"news.zip"});
    EXPECT_EQ(entriesOf(target), std::set<std::string>{});
  }
}

// What a kill between naming the file and the rename leaves is removed for that target only.
TEST(PendingFile, LeftoversOfAKilledCommitAreRemovedForTheirTargetAlone) {
  TempDir dir;
  // Each name misses the pattern for news.zip by one detail: a longer target name, a different
  // target ending alike, a suffix of three characters instead of six, and a suffix with a
  // character that is neither letter nor digit.
  const std::set<std::string> kept = {"news.zip", ".pagetrove-partial-news.zipx-ABCDEF",
                                       ".pagetrove-partial-old-news.zip-ABCDEF", ".pagetrove-partial-news.zip-ABC",
                                       ".pagetrove-partial-news.zip-ABCDE!"};
  for (const auto& name : kept) writeFile(dir.file(name), "x");
  // A directory under the hidden name is not ours to remove.
  ASSERT_EQ(mkdir(dir.file(".pagetrove-partial-news.zip-DIRDIR").c_str(), 0755), 0);
  writeFile(dir.file(".pagetrove-partial-news.zip-ABCDEF"), "whole archive");
  writeFile(dir.file(".pagetrove-partial-news.zip-x1Y2z3"), "another");

  std::set<std::string> listed = entriesOf(dir.path());
  std::vector<std::string> names(listed.begin(), listed.end());
  names.push_back(".pagetrove-partial-news.zip-GONE00");  // removed since the listing
  // Neither the directory nor the name that has already gone may turn the clean-up into an error.
  EXPECT_EQ(removePendingLeftovers(dir.file("news.zip"), names), std::nullopt);
  std::set<std::string> expected = kept;
  expected.insert(".pagetrove-partial-news.zip-DIRDIR");
  EXPECT_EQ(entriesOf(dir.path()), expected);

  // The target is what stands between the fixed prefix and the dash with its six characters; a
  // name that does not fit gives an empty string.
  EXPECT_EQ(pendingFileTarget(".pagetrove-partial-news.zip-x1Y2z3"), "news.zip");
  EXPECT_EQ(pendingFileTarget(".pagetrove-partial-news.zip-ABCDE!"), "");
}

}  // namespace
