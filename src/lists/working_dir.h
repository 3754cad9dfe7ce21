// The working directory as the run finds it: its entries, which of them are lists, and what each
// list needs to know of the others (which share its directory name, what a kill left of its archive).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "common/error.h"

// A file's identity: two names with the same one are the same file.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};

struct DirEntry {
  std::string name;
  bool isDirectory = false;  // links are followed: a link to a directory counts as one
  std::optional<FileId> id;  // of the file a link leads to; none when it cannot be examined
};

// The entries of dir without "." and "..", in byte-wise order of their names.
// Error: "open <dir>: ..." or "read <dir>: ...".
Result<std::vector<DirEntry>> listDir(const std::string& dir);

// True for files this program writes into the working directory: the error log, an archive
// ("<x>.zip" starting with a ZIP signature), an archive left half-written by a crash, a list's
// claim file (".pagetrove-<name>.lock"), and the files the run's standard output and standard
// error go to (streams: their identities), so that `pagetrove > run.log 2>&1` does not read
// its own lines back. Such files are not lists.
bool isOwnOutput(const DirEntry& entry, const std::vector<FileId>& streams);

// One list of the run, with what the other lists of the run tell about it.
struct ListTask {
  std::string fname;
  // When other lists give the same directory name: why none of them can have it, naming
  // them: "<fname> and <other> both give the name <name> (rename one)", or with more lists
  // "<fname>, <a> and <b> all give the name <name> (rename all but one)"; past five others,
  // four of them by name: "<fname>, <a>, <b>, <c>, <d> and 2 more lists all give ...".
  std::string nameClash;
  uint64_t size = 0;  // when the run began, for the status line; 0 for anything but a file
  std::vector<std::string> archiveLeftovers;  // its archive's hidden names left by a kill
};

// The lists among entries (a listing of the working directory), in its order: the entries that
// are not directories and not isOwnOutput, with the standard streams of this process. Every
// list counts for its directory name, whether or not it can be read, so that lists of one name
// are known from this one listing, whatever order and how many at once they run in.
std::vector<ListTask> listTasks(const std::vector<DirEntry>& entries);
