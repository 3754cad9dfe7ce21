// A list's hold on its directory name in the working directory, so that a directory this
// program left behind (a kill, a crash, a failed archive) is known for its own on the next run
// and never taken from a run that is fetching into it now. One ListClaim per list being
// handled, used by that list's thread.
//
// The claim is the hidden file ".pagetrove-<name>.lock", locked with flock(2) for as long as
// the ListClaim lives (the kernel drops the lock when the process dies, however it dies). While
// the list's directory exists the file records the directory's identity (inode number and
// birth time; the birth time alone where the number does not last, as on an overlay of two
// file systems); it is written and flushed to disk before the directory takes its name, so that
// no power cut leaves the directory without it, and cleared only after the directory has been
// renamed away to ".pagetrove-<name>.dir", so a recorded identity always names a directory of
// ours and a directory under the hidden name is ours by its name.
#pragma once

#include <string>

#include "common/dir_layout.h"
#include "common/error.h"
#include "common/file.h"
#include "common/tree_removal.h"

class ListClaim {
 public:
  // hidden: the list's own file has the name (a list without an extension), so its directory
  // lives under the hidden name while it is handled.
  enum class DirName { visible, hidden };

  // Locks the claim of name (never empty; without '/' or '.'). Errors: "another pagetrove run
  // is fetching into it now" while a live process holds it, "open .pagetrove-<name>.lock: ...".
  static Result<ListClaim> take(const std::string& name, DirName dirName);

  ListClaim(ListClaim&& other) noexcept;
  ListClaim& operator=(ListClaim&&) = delete;
  ListClaim(const ListClaim&) = delete;
  ListClaim& operator=(const ListClaim&) = delete;
  // Unlocks. The claim file goes too, unless it records a directory that is being kept.
  ~ListClaim();

  // The directory's path while the list is handled: name, or ".pagetrove-<name>.dir".
  const std::string& dir() const { return dir_; }

  // Removes the directories an earlier run of this name left behind, and returns the path of
  // what was removed ("" when there was nothing). A directory of the name that the claim does
  // not record is the user's and stays.
  Result<std::string> clearLeftovers(WorkerPool& pool);

  // Makes dir(). A file or directory of the name that is not ours fails with "mkdir <name>:
  // File exists (...what to do)".
  MaybeError makeDir();

  // Removes dir() and everything in it, the layout's numbered files (the pages) first, in order.
  MaybeError removeDir(WorkerPool& pool, const DirLayout& layout);

 private:
  ListClaim(std::string name, std::string lockPath, std::string dir, Fd lock)
      : name_(std::move(name)), lockPath_(std::move(lockPath)), dir_(std::move(dir)), lock_(std::move(lock)) {}

  std::string hiddenDir() const;
  // Replaces what the claim file records.
  MaybeError record(const std::string& text);
  MaybeError retire(WorkerPool& pool, const std::string& path, const DirLayout& layout);

  std::string name_;
  std::string lockPath_;
  std::string dir_;
  Fd lock_;
  std::string recorded_;  // what the claim file holds, as far as this claim knows
  bool dirLeft_ = false;  // a directory of ours may remain when the claim ends
};

// The length of the longest name a claim of name makes in the working directory (its claim
// file's; the directory's hidden name is a byte shorter).
size_t claimNameLength(std::string_view name);

// True for the claim files' names, which are never lists.
bool isClaimFileName(std::string_view fileName);
