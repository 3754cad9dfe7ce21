// The run as a whole: options, the listing of the working directory, the error log, the list
// tasks (at most pageThreads at once, taken in listing order) and the closing summary.
// Start here to read the program: runPagetrove calls everything else.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "common/error.h"

// Runs the program in the current directory and returns the exit status: 0 after the
// summary, 1 after a fatal start-up message or after a run whose standard output could not
// be written (said once on standard error after the summary: "error writing standard output:
// write /dev/stdout: <reason>"), 2 after an option error or the usage text, and 128 + the
// signal (130, 143) after the summary of a run stopped by SIGINT or SIGTERM. The
// first such signal stops the run: no list or line is started any more, every list that did
// not end is reported as "interrupted: <list>" (printed, logged, counted) and leaves no
// directory or partial archive; a second signal ends the process at once. Call once at a time:
// the signal handlers are the process's own while it runs.
int runPagetrove(int argc, const char* const* argv);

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
