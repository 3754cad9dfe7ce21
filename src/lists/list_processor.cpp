#include "lists/list_processor.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archiving/own_archive.h"
#include "archiving/pending_file.h"
#include "archiving/zipit.h"
#include "common/file.h"
#include "lists/fetch_loop.h"
#include "lists/line_reader.h"
#include "lists/list_claim.h"
#include "lists/list_layout.h"
#include "run/console.h"

namespace {

// The list was opened without blocking, since opening a FIFO would wait for a writer; only a
// regular file is read, and that with blocking reads again.
MaybeError requireRegularFile(const Fd& list, const std::string& fname) {
  struct stat st;
  if (fstat(list.get(), &st) != 0) return sysError("stat", fname, errno);
  if (!S_ISREG(st.st_mode)) return Error{"open " + fname + ": not a regular file"};
  int flags = fcntl(list.get(), F_GETFL);
  if (flags < 0 || fcntl(list.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return sysError("fcntl", fname, errno);
  return std::nullopt;
}

// True when the list's archive would replace the list file itself: "urls.zip" holding URLs, or
// a list that is a link to its own archive target.
bool isOwnArchiveTarget(const Fd& list, const std::string& target) {
  struct stat listInfo, targetInfo;
  return fstat(list.get(), &listInfo) == 0 && stat(target.c_str(), &targetInfo) == 0 &&
         listInfo.st_dev == targetInfo.st_dev && listInfo.st_ino == targetInfo.st_ino;
}

// An existing archive of the list's name is replaced only when this program made it for that
// name; anything else there is the user's and stays as it is.
MaybeError requireOwnArchiveOrNone(const std::string& target, const std::string& name, const std::string& fname) {
  struct stat st;
  if (lstat(target.c_str(), &st) != 0) return std::nullopt;
  auto ours = isArchiveOf(target, name, kIndexFileName);
  if (!ours) return Error{"error creating zip: " + ours.error().text};
  if (!*ours) return Error{"error creating zip: " + target + " is not an archive of " + fname};
  return std::nullopt;
}

// Every name a list makes beside itself has to fit the file system; the longest is the hidden
// name of its archive while the archive is named. Checked before anything is made or fetched,
// so that such a list fails at once instead of after its whole fetch, on every run.
MaybeError requireNamesFit(const std::string& name, const std::string& target) {
  long limit = pathconf(".", _PC_NAME_MAX);
  if (limit <= 0) limit = NAME_MAX;  // not told: the common limit
  const size_t longest = std::max(claimNameLength(name), hiddenNameLength(target));
  if (longest <= static_cast<size_t>(limit)) return std::nullopt;
  const size_t most = name.size() - std::min(name.size(), longest - static_cast<size_t>(limit));
  return Error{errnoText(ENAMETOOLONG) + " (" + std::to_string(name.size()) + " bytes; at most " +
               std::to_string(most) + " before the list's first dot)"};
}

}  // namespace

std::string listDirName(std::string_view fname) {
  return std::string(fname.substr(0, fname.find('.')));
}

MaybeError handleFile(const std::string& fname, RunEnv& env, ProgressBoard::ListReading& reading,
                      std::string_view nameClash, const std::vector<std::string>& archiveLeftovers) {
  if (env.stop.requested()) return Error{"interrupted: " + fname};
  printLine("-------> " + fname);
  if (!nameClash.empty()) return Error{"error creating dir " + listDirName(fname) + ": " + std::string(nameClash)};

  auto list = openFile(fname, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!list) return Error{"error opening file: " + list.error().text};
  if (auto err = requireRegularFile(*list, fname)) return Error{"error opening file: " + err->text};

  std::string name = listDirName(fname);
  std::string target = name + ".zip";
  if (isOwnArchiveTarget(*list, target)) return Error{"error creating zip: " + target + " is the list itself"};
  if (name.empty()) return Error{"error creating dir : " + fname + " has no name before its first dot"};
  if (auto err = requireNamesFit(name, target)) return Error{"error creating dir " + name + ": " + err->text};

  // A list without an extension has its own name: its directory takes the hidden name.
  auto claim = ListClaim::take(name, name == fname ? ListClaim::DirName::hidden : ListClaim::DirName::visible);
  if (!claim) return Error{"error creating dir " + name + ": " + claim.error().text};
  // Checked under the claim, so that no other run of ours is replacing it meanwhile.
  if (auto err = requireOwnArchiveOrNone(target, name, fname)) return err;
  auto leftover = claim->clearLeftovers(env.workers);
  if (!leftover) return Error{"error creating dir " + name + ": " + leftover.error().text};
  if (!leftover->empty()) {
    env.log.logError(fname + ": removed " + *leftover + ", left by an earlier run that did not finish; fetching the list afresh");
  }
  // A run killed while naming its archive leaves it under a hidden name; the claim says no
  // run is writing this archive now.
  if (auto err = removePendingLeftovers(target, archiveLeftovers)) return Error{"error creating zip: " + err->text};
  if (auto err = claim->makeDir()) return Error{"error creating dir " + name + ": " + err->text};
  const std::string& dir = claim->dir();

  std::string indexPath = joinPath(dir, kIndexFileName);
  auto index = openFile(indexPath, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0666);
  if (!index) return Error{"error creating " + std::string(kIndexFileName) + ": " + index.error().text};

  LineReader reader(list->get(), fname);
  // Pages are saved and compressed on the pool as they end.
  PageSaver saver(env.workers, env, *index, indexPath, target, name);
  ListContext ctx{dir, 1, env, saver};
  // No line is started once the run is to stop. A line too long is logged, counted and passed
  // over; after a read error the lines before it stand, and the user learns why from the log.
  auto fetched = fetchLines(ctx, [&reader, &env, &fname, &reading](std::string& line) {
    while (!env.stop.requested()) {
      LineReader::Status status = reader.next(line);
      if (status == LineReader::Status::line) {
        reading.readUpTo(reader.offset());
        return true;
      }
      if (status == LineReader::Status::end) return false;
      env.reporter.reportError("error reading " + fname + ": " + reader.error());
      if (status == LineReader::Status::failed) return false;
    }
    return false;
  });
  saver.wait();
  if (fetched) return Error{"error fetching " + fname + ": " + fetched->text};

  // The index is complete once every transfer and every page job has ended; a failed close
  // cannot lose lines already written, so it is not a reason to fail the list.
  (void)index->close(indexPath);
  (void)list->close(fname);

  // A list cut short leaves nothing behind, so that a later run starts it afresh; an older
  // archive of the same name is not touched.
  const DirLayout layout = listLayout(ctx.urlCount - 1);
  if (env.stop.requested()) {
    if (auto err = claim->removeDir(env.workers, layout)) {
      return Error{"interrupted: " + fname + "; error deleting directory " + name + ": " + err->text};
    }
    return Error{"interrupted: " + fname};
  }

  auto archivingShown = env.progress.markArchiving(fname);
  MaybeError unsynced;
  if (auto err = zipit(dir, target, layout, saver.spool(), name, &unsynced)) return Error{"error creating zip: " + err->text};
  // The archive is whole and named, so the directory goes even when the name may not yet be
  // on disk: keeping it would only block the next run.
  MaybeError removeErr = claim->removeDir(env.workers, layout);
  std::string removeText = removeErr ? "error deleting directory " + name + ": " + removeErr->text : std::string();
  if (unsynced) {
    std::string text = "error flushing the working directory: " + unsynced->text + " (" + target +
                       " is complete and in place; whether it survives a crash of the system is not known)";
    return Error{removeErr ? text + "; " + removeText : text};
  }
  if (removeErr) return Error{removeText};
  return std::nullopt;
}
