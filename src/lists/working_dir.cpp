#include "lists/working_dir.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "archiving/own_archive.h"
#include "archiving/pending_file.h"
#include "archiving/zipit.h"
#include "common/file.h"
#include "lists/list_claim.h"
#include "lists/list_processor.h"
#include "run/error_log.h"

namespace {

// The files behind standard output and standard error, whatever their kind.
std::vector<FileId> standardStreamFiles() {
  std::vector<FileId> ids;
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat st;
    if (fstat(fd, &st) == 0) ids.push_back({st.st_dev, st.st_ino});
  }
  return ids;
}

uint64_t regularFileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
}

// The clash as list self tells it: its own name first, then the others in listing order, a few
// of them by name, so that the text stays short however many lists share the name.
std::string clashText(const std::string& name, size_t self, const std::vector<size_t>& lists,
                      const std::vector<ListTask>& tasks) {
  constexpr size_t kOthersNamed = 4;
  // One list more than that is named as well, rather than "and 1 more list".
  size_t othersNamed = lists.size() - 1 <= kOthersNamed + 1 ? lists.size() - 1 : kOthersNamed;
  std::vector<std::string> named{tasks[self].fname};
  for (size_t i : lists) {
    if (i != self && named.size() <= othersNamed) named.push_back(tasks[i].fname);
  }
  size_t unnamed = lists.size() - named.size();
  std::string text = named[0];
  for (size_t k = 1; k < named.size(); ++k) {
    text += k + 1 == named.size() && unnamed == 0 ? " and " : ", ";
    text += named[k];
  }
  if (unnamed > 0) text += " and " + std::to_string(unnamed) + " more lists";
  if (lists.size() == 2) return text + " both give the name " + name + " (rename one)";
  return text + " all give the name " + name + " (rename all but one)";
}

}  // namespace

Result<std::vector<DirEntry>> listDir(const std::string& dir) {
  DirHandle d(opendir(dir.c_str()));
  if (!d) return sysError("open", dir, errno);
  std::vector<DirEntry> entries;
  errno = 0;
  while (dirent* e = readdir(d.get())) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (fstatat(dirfd(d.get()), e->d_name, &st, 0) == 0) {
      entries.push_back({std::move(name), S_ISDIR(st.st_mode), FileId{st.st_dev, st.st_ino}});
    } else {
      entries.push_back({std::move(name), false, std::nullopt});
    }
    errno = 0;
  }
  int err = errno;
  if (err != 0) return sysError("read", dir, err);
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

bool isOwnOutput(const DirEntry& entry, const std::vector<FileId>& streams) {
  const std::string& name = entry.name;
  if (name == kLogFileName || isArchiveTempName(name) || isClaimFileName(name)) return true;
  if (entry.id && std::find(streams.begin(), streams.end(), *entry.id) != streams.end()) return true;
  return name.ends_with(".zip") && startsWithZipSignature(name);
}

std::vector<ListTask> listTasks(const std::vector<DirEntry>& entries) {
  std::vector<FileId> streams = standardStreamFiles();
  std::vector<ListTask> tasks;
  // Taken from this one listing, so that no list reads the whole working directory again.
  std::map<std::string, std::vector<std::string>> pendingByTarget;
  for (const auto& entry : entries) {
    if (std::string target = pendingFileTarget(entry.name); !target.empty()) pendingByTarget[target].push_back(entry.name);
    if (!entry.isDirectory && !isOwnOutput(entry, streams)) tasks.push_back({entry.name, {}, regularFileSize(entry.name), {}});
  }
  std::map<std::string, std::vector<size_t>> byName;  // directory name -> its lists
  for (size_t i = 0; i < tasks.size(); ++i) {
    std::string name = listDirName(tasks[i].fname);
    if (name.empty()) continue;
    if (auto it = pendingByTarget.find(name + ".zip"); it != pendingByTarget.end()) tasks[i].archiveLeftovers = it->second;
    byName[name].push_back(i);
  }
  // Every list of a shared name fails: whichever one ran would archive over the name's archive,
  // and which one the user meant is theirs to say.
  for (const auto& [name, lists] : byName) {
    if (lists.size() < 2) continue;
    for (size_t i : lists) tasks[i].nameClash = clashText(name, i, lists, tasks);
  }
  return tasks;
}
