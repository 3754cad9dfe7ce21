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
  std::map<std::string, std::string> owners;  // directory name -> the list that gets it
  // A list "x.zip" is its own archive target and fails; it takes the name "x" ahead of the
  // lists before it, so that no other list's archive replaces it either.
  for (const auto& task : tasks) {
    std::string name = listDirName(task.fname);
    if (task.fname == name + ".zip") owners.emplace(name, task.fname);
  }
  for (auto& task : tasks) {
    std::string name = listDirName(task.fname);
    if (name.empty()) continue;
    if (auto it = pendingByTarget.find(name + ".zip"); it != pendingByTarget.end()) task.archiveLeftovers = it->second;
    auto [it, inserted] = owners.emplace(name, task.fname);
    if (!inserted && it->second != task.fname) task.nameOwner = it->second;
  }
  return tasks;
}
