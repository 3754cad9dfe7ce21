#include "lists/list_claim.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

using DirName = ListClaim::DirName;

class ListClaimTest : public InTempWorkingDir {
 protected:
  // A claim whose run ended without cleaning up: the lock is released as by a killed process.
  void leaveDirectoryBehind(const std::string& name) {
    auto claim = ListClaim::take(name, DirName::visible);
    ASSERT_TRUE(claim) << claim.error().text;
    ASSERT_EQ(claim->makeDir(), std::nullopt);
    writeFile(name + "/1.html", "page");
  }

  WorkerPool pool_{2};
};

TEST_F(ListClaimTest, DirectoryLeftByAnEndedRunIsRemovedAndTheClaimFileGoesAfterUse) {
  leaveDirectoryBehind("news");
  ASSERT_TRUE(fileExists("news/1.html"));
  ASSERT_TRUE(fileExists(".pagetrove-news.lock"));
  {
    auto claim = ListClaim::take("news", DirName::visible);
    ASSERT_TRUE(claim);
    auto removed = claim->clearLeftovers(pool_);
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, "news");
    EXPECT_FALSE(fileExists("news"));
    ASSERT_EQ(claim->makeDir(), std::nullopt);
    EXPECT_EQ(claim->dir(), "news");
    ASSERT_EQ(claim->removeDir(pool_, {}), std::nullopt);
    EXPECT_FALSE(fileExists("news"));
  }
  EXPECT_FALSE(fileExists(".pagetrove-news.lock"));
  EXPECT_FALSE(fileExists(".pagetrove-news.dir"));
}

TEST_F(ListClaimTest, DirectoryUnderTheHiddenNameIsOurs) {
  // Where a kill during the removal leaves it, and where a list without an extension fetches.
  ASSERT_EQ(mkdir(".pagetrove-urls.dir", 0755), 0);
  writeFile(".pagetrove-urls.dir/7.html", "x");
  auto claim = ListClaim::take("urls", DirName::hidden);
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->dir(), ".pagetrove-urls.dir");
  auto removed = claim->clearLeftovers(pool_);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, ".pagetrove-urls.dir");
  ASSERT_EQ(claim->makeDir(), std::nullopt);
  EXPECT_FALSE(fileExists(".pagetrove-urls.dir/7.html"));
}

TEST_F(ListClaimTest, DirectoryTheClaimDoesNotRecordIsTheUsersAndStays) {
  struct Case {
    const char* what;
    const char* record;  // what the claim file holds; nullptr: no claim file
  };
  constexpr Case kCases[] = {
      {"no claim file", nullptr},
      {"an empty claim", ""},
      {"another directory's identity", "1234 1600000000.5\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(mkdir("mine", 0755), 0);
    writeFile("mine/notes.txt", "keep");
    if (c.record) writeFile(".pagetrove-mine.lock", c.record);
    {
      auto claim = ListClaim::take("mine", DirName::visible);
      ASSERT_TRUE(claim);
      auto removed = claim->clearLeftovers(pool_);
      ASSERT_TRUE(removed);
      EXPECT_EQ(*removed, "");
      auto err = claim->makeDir();
      ASSERT_TRUE(err);
      EXPECT_EQ(err->text.rfind("mkdir mine: File exists (", 0), 0u) << err->text;
    }
    EXPECT_EQ(readFile("mine/notes.txt"), "keep");
    EXPECT_FALSE(fileExists(".pagetrove-mine.lock"));
    ASSERT_EQ(unlink("mine/notes.txt"), 0);
    ASSERT_EQ(rmdir("mine"), 0);
  }
}

TEST_F(ListClaimTest, UsersDirectoryMadeAfterOursWasRenamedAwayStays) {
  // A kill right after the removal renamed our directory to the hidden name, and then the user
  // made one of the list's name: only the hidden one goes.
  leaveDirectoryBehind("news");
  ASSERT_EQ(rename("news", ".pagetrove-news.dir"), 0);
  ASSERT_EQ(mkdir("news", 0755), 0);
  auto claim = ListClaim::take("news", DirName::visible);
  ASSERT_TRUE(claim);
  auto removed = claim->clearLeftovers(pool_);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, ".pagetrove-news.dir");
  EXPECT_TRUE(fileExists("news"));
  EXPECT_TRUE(claim->makeDir());
}

TEST_F(ListClaimTest, ClaimHeldByAnotherProcessIsBusyAndItsDirectoryUntouched) {
  leaveDirectoryBehind("news");
  // A lock on another open file description conflicts as another process's would.
  int other = open(".pagetrove-news.lock", O_RDWR);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  auto busy = ListClaim::take("news", DirName::visible);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text, "another pagetrove run is fetching into it now");
  EXPECT_TRUE(fileExists("news/1.html"));
  EXPECT_TRUE(fileExists(".pagetrove-news.lock"));
  close(other);
}

TEST(ClaimFileName, OnlyTheClaimsOwnShape) {
  EXPECT_TRUE(isClaimFileName(".pagetrove-news.lock"));
  EXPECT_FALSE(isClaimFileName(".pagetrove-.lock"));
  EXPECT_FALSE(isClaimFileName(".pagetrove-a.b.lock"));
  EXPECT_FALSE(isClaimFileName(".pagetrove-news.dir"));
  EXPECT_FALSE(isClaimFileName("pagetrove-news.lock"));
}

}  // namespace
