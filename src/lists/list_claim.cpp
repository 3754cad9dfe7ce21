#include "lists/list_claim.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::string_view kPrefix = ".pagetrove-";
constexpr std::string_view kLockSuffix = ".lock";
constexpr std::string_view kDirSuffix = ".dir";
constexpr int kLockAttempts = 100;

// The identity of the directory at path: its inode number and birth time ("<ino> <sec>.<nsec>"),
// which two directories never share, even when an inode number is used again after a removal;
// where the file system keeps no birth time, the number alone. An overlay whose layers lie on
// different file systems shows its directories under a device of its own, unlike its files,
// and numbers them afresh whenever it loads them: for a directory whose device is not the
// claim file's, the birth time alone ("- <sec>.<nsec>") is the identity. Errors: "stat <path>:
// ...", "<path> is not a directory".
Result<std::string> identityOf(const std::string& path, const struct stat& claimFile) {
  struct statx st;
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME, &st) != 0) {
    return sysError("stat", path, errno);
  }
  if (!S_ISDIR(st.stx_mode)) return Error{path + " is not a directory"};
  const bool hasBirthTime = st.stx_mask & STATX_BTIME;
  const bool numberHolds = makedev(st.stx_dev_major, st.stx_dev_minor) == claimFile.st_dev;
  std::string id = numberHolds || !hasBirthTime ? std::to_string(st.stx_ino) : "-";
  if (hasBirthTime) {
    id.append(" ").append(std::to_string(st.stx_btime.tv_sec)).append(".").append(std::to_string(st.stx_btime.tv_nsec));
  }
  id.push_back('\n');
  return id;
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// rename(2) that never replaces newPath, where the file system can promise it; plain rename
// where it cannot (EINVAL), which callers accept for names only this program makes.
int renameNoReplace(const std::string& oldPath, const std::string& newPath) {
  if (renameat2(AT_FDCWD, oldPath.c_str(), AT_FDCWD, newPath.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return -1;
  return ::rename(oldPath.c_str(), newPath.c_str());
}

}  // namespace

Result<ListClaim> ListClaim::take(const std::string& name, DirName dirName) {
  std::string lockPath = std::string(kPrefix) + name + std::string(kLockSuffix);
  for (int attempt = 0;; attempt++) {
    auto lock = openFile(lockPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY, 0666);
    if (!lock) return lock.error();
    int rc;
    do {
      rc = flock(lock->get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      if (errno == EWOULDBLOCK) return Error{"another pagetrove run is fetching into it now"};
      return sysError("flock", lockPath, errno);
    }
    // The run before may have removed the file between our open and our lock; then the file
    // locked is no longer the claim, and the claim is made again.
    struct stat held, named;
    if (fstat(lock->get(), &held) != 0) return sysError("stat", lockPath, errno);
    if (lstat(lockPath.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
      ListClaim claim(name, lockPath, {}, std::move(*lock));
      claim.dir_ = dirName == DirName::hidden ? claim.hiddenDir() : name;
      return claim;
    }
    if (attempt == kLockAttempts) return Error{"flock " + lockPath + ": the file keeps being replaced"};
  }
}

ListClaim::ListClaim(ListClaim&& other) noexcept
    : name_(std::move(other.name_)),
      lockPath_(std::move(other.lockPath_)),
      dir_(std::move(other.dir_)),
      lock_(std::move(other.lock_)),
      recorded_(std::move(other.recorded_)),
      dirLeft_(other.dirLeft_) {}

ListClaim::~ListClaim() {
  if (!lock_.isOpen()) return;
  // Removed while still locked, so no other run can have taken it in between.
  if (!dirLeft_) ::unlink(lockPath_.c_str());
  (void)lock_.close(lockPath_);
}

std::string ListClaim::hiddenDir() const { return std::string(kPrefix) + name_ + std::string(kDirSuffix); }

MaybeError ListClaim::record(const std::string& text) {
  // An identity has to reach the disk before the directory takes the name it guards, or a
  // power cut could leave the directory without it, for the next run to take as the user's.
  // A cleared record has to before the inode it named can be freed and used again, unless it
  // held a birth time, which a later directory with that number cannot share.
  bool sync = !text.empty() || (!recorded_.empty() && recorded_.find(' ') == std::string::npos);
  if (ftruncate(lock_.get(), 0) != 0) return sysError("write", lockPath_, errno);
  recorded_.clear();
  if (auto err = pwriteAll(lock_.get(), text, 0, lockPath_)) return err;
  recorded_ = text;
  if (sync && fsync(lock_.get()) != 0) return sysError("fsync", lockPath_, errno);
  return std::nullopt;
}

// The record is cleared only after path has left the list's name and before its inode is
// freed, so a recorded identity can never match a directory made later by someone else.
MaybeError ListClaim::retire(WorkerPool& pool, const std::string& path, const DirLayout& layout) {
  std::string hidden = hiddenDir();
  if (path != hidden && renameNoReplace(path, hidden) != 0) return sysError("rename", path, errno);
  if (auto err = record({})) return err;
  dirLeft_ = false;
  return removeTreeWith(pool, hidden, layout);
}

Result<std::string> ListClaim::clearLeftovers(WorkerPool& pool) {
  char buf[128];
  // A record that cannot be read counts as none: a directory of the name is then the user's.
  auto got = preadFull(lock_.get(), buf, sizeof buf, 0, lockPath_);
  std::string recorded = got ? std::string(buf, *got) : std::string();
  recorded_ = recorded;
  struct stat claimFile;
  if (fstat(lock_.get(), &claimFile) != 0) return sysError("stat", lockPath_, errno);
  // Looked at before anything is removed: while our hidden directory holds the recorded
  // inode, no other directory can have it.
  bool visibleIsOurs = false;
  if (!recorded.empty() && dir_ == name_) {
    auto id = identityOf(name_, claimFile);
    visibleIsOurs = id && *id == recorded;
  }

  std::string removed;
  std::string hidden = hiddenDir();
  if (isDirectory(hidden)) {
    if (auto err = removeTreeWith(pool, hidden)) return *err;
    removed = hidden;
  }
  if (visibleIsOurs) {
    dirLeft_ = true;
    if (auto err = retire(pool, name_, {})) return *err;
    removed = name_;
  }
  if (!recorded.empty()) {
    if (auto err = record({})) return *err;
  }
  return removed;
}

MaybeError ListClaim::makeDir() {
  static constexpr std::string_view kNotOurs =
      " (not made by pagetrove: move it away to fetch this list)";
  std::string hidden = hiddenDir();
  if (dir_ == hidden) return ::makeDir(hidden, 0755);

  struct stat st;
  if (lstat(name_.c_str(), &st) == 0) return Error{sysError("mkdir", name_, EEXIST).text + std::string(kNotOurs)};
  if (auto err = ::makeDir(hidden, 0755)) return err;
  struct stat claimFile;
  MaybeError recordErr;
  if (fstat(lock_.get(), &claimFile) != 0) {
    recordErr = sysError("stat", lockPath_, errno);
  } else if (auto id = identityOf(hidden, claimFile); !id) {
    recordErr = id.error();
  } else {
    recordErr = record(*id);
  }
  if (!recordErr) {
    dirLeft_ = true;
    // The name is taken only once the record that names the directory is on disk.
    if (renameat2(AT_FDCWD, hidden.c_str(), AT_FDCWD, name_.c_str(), RENAME_NOREPLACE) == 0) return std::nullopt;
  }
  int renameErr = errno;
  // Cleared before the directory goes, so that the record never outlives its inode.
  MaybeError clearErr = record({});
  if (!clearErr) {
    dirLeft_ = false;
    ::rmdir(hidden.c_str());
  }
  if (recordErr) return recordErr;
  if (clearErr) return clearErr;
  if (renameErr == EEXIST || renameErr == ENOTEMPTY) {
    return Error{sysError("mkdir", name_, EEXIST).text + std::string(kNotOurs)};
  }
  if (renameErr != EINVAL) return sysError("rename", name_, renameErr);
  // The file system cannot rename without replacing: the name is made directly and recorded
  // after. A crash in between leaves a directory that the next run takes for the user's.
  if (auto err = ::makeDir(name_, 0755)) return err;
  auto id = identityOf(name_, claimFile);
  if (!id) return id.error();
  if (auto err = record(*id)) return err;
  dirLeft_ = true;
  return std::nullopt;
}

MaybeError ListClaim::removeDir(WorkerPool& pool, const DirLayout& layout) {
  if (dir_ == hiddenDir()) return removeTreeWith(pool, dir_, layout);
  return retire(pool, dir_, layout);
}

size_t claimNameLength(std::string_view name) {
  return kPrefix.size() + name.size() + std::max(kLockSuffix.size(), kDirSuffix.size());
}

bool isClaimFileName(std::string_view fileName) {
  if (!fileName.starts_with(kPrefix) || !fileName.ends_with(kLockSuffix)) return false;
  std::string_view name = fileName.substr(kPrefix.size(), fileName.size() - kPrefix.size() - kLockSuffix.size());
  return !name.empty() && name.find('.') == std::string_view::npos;
}
