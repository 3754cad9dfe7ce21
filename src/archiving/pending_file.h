// A file that is written in full before it takes its name: until commit() it has no name at
// all (O_TMPFILE), or, where the file system refuses unnamed files, a hidden temporary name
// beside the target. A crash or SIGKILL therefore never leaves a half-written file under the
// target's name, and with unnamed files leaves nothing at all. One thread uses a PendingFile.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/file.h"

class PendingFile {
 public:
  // unnamed tries O_TMPFILE first and falls back to a hidden name; hidden always uses one.
  using Naming = NewFileNaming;

  // Makes the file, open for reading and writing, in target's directory with the permission
  // bits 0666 before the umask, or those of the regular file target replaces when there is one.
  // Error: "open <target>: <reason>".
  static Result<PendingFile> create(const std::string& target, Naming naming = Naming::unnamed);

  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  // Discards the file unless it was committed.
  ~PendingFile();

  int fd() const { return fd_.get(); }
  const std::string& target() const { return target_; }
  // The hidden name the file has now, or "" while it has none.
  const std::string& tempPath() const { return tempPath_; }

  // Flushes the file to disk, closes it, gives it target's name in one step (replacing any
  // file of that name), and flushes the directory so that the new name survives a crash.
  // Call at most once. On error the file is discarded and an existing target is kept,
  // except when only the final directory flush failed: target is then in place, and that
  // error goes to *unsynced when given (commit then succeeds), else is returned.
  // Errors: "fsync <target>: ...", "link <target>: ...", "close <target>: ...",
  // "rename <target>: ...", "fsync <directory>: ...".
  MaybeError commit(MaybeError* unsynced = nullptr);

 private:
  PendingFile(std::string target, std::string tempPath, Fd fd)
      : target_(std::move(target)), tempPath_(std::move(tempPath)), fd_(std::move(fd)) {}
  MaybeError giveTempName();
  void discard();

  std::string target_;
  std::string tempPath_;
  Fd fd_;
  bool done_ = false;  // committed or discarded
};

// A scratch file beside target, for data read back before target is made (permissions 0600):
// unnamed, or where the file system has no unnamed files (or naming is hidden) made under one
// of PendingFile's hidden names for target and unlinked at once, so that a kill in between
// leaves a name that the next run of target's list removes and never takes for a list.
// Error: "open <target>: <reason>".
Result<Fd> createScratchFile(const std::string& target, PendingFile::Naming naming = PendingFile::Naming::unnamed);

// The file name of the target that a hidden name of PendingFile's stands for ("news.zip" for
// ".pagetrove-partial-news.zip-AbC123"), or "" for any other name.
std::string pendingFileTarget(std::string_view fileName);

// Removes the hidden files among names (entries of target's directory, from a listing made
// before) that PendingFiles of target left behind when their process ended between naming one
// and renaming it over target (a kill, a crash); other names, and names gone since, are passed
// over. Only for a caller that knows no PendingFile of target is alive now, in this process or
// another. Error: "remove <path>: <reason>".
MaybeError removePendingLeftovers(const std::string& target, const std::vector<std::string>& names);

// The length of the hidden names PendingFile and createScratchFile give for a target whose file
// name is targetName: the longest name a list's archive needs beside it.
size_t hiddenNameLength(std::string_view targetName);

// True for the hidden names PendingFile gives (".pagetrove-partial-<target's name>-XXXXXX"),
// so that a listing can leave out one left behind by a crash.
bool isPendingFileName(std::string_view fileName);
