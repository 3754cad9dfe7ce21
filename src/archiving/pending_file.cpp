/*
 * Builds a file out of sight, puts it in place under its final name, and finds and removes hidden
 * names left by earlier runs. create opens the file, the caller writes through its descriptor, and
 * commit syncs, names, closes and renames it. A failure up to the rename ends in discard, which
 * the destructor also calls while done_ is false. The name functions at the end take apart what
 * randomTempPath puts together, so a change to that layout has to reach all of them.
 */
#include "archiving/pending_file.h"

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::string_view kTempPrefix = ".pagetrove-partial-";
constexpr std::string_view kTempAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kTempSuffixLen = 6;
constexpr int kLinkAttempts = 100;

// Keeps target's directory, so the later rename stays within one file system: "lists/news.zip"
// might give "lists/.pagetrove-partial-news.zip-AbC123". The generator is per thread and needs no
// lock.
std::string randomTempPath(const std::string& target) {
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, kTempAlphabet.size() - 1);
  std::string_view dir = parentPrefix(target);
  std::string path = std::string(dir) + std::string(kTempPrefix) + target.substr(dir.size()) + "-";
  for (size_t i = 0; i < kTempSuffixLen; i++) path += kTempAlphabet[pick(rng)];
  return path;
}

MaybeError syncDirectory(const std::string& dir) {
  int fd = openRetrying(dir.c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return sysError("fsync", dir, errno);
  Fd owner(fd);
  if (fsync(fd) != 0) return sysError("fsync", dir, errno);
  return owner.close(dir);
}

}  // namespace

Result<PendingFile> PendingFile::create(const std::string& target, Naming naming) {
  auto file = createUnnamedFile(directoryOf(target), 0666, naming, [&] { return randomTempPath(target); }, target);
  if (!file) return file.error();
  // Keep the permissions of a file being replaced, as rewriting it in place would. A failure
  // leaves the umask's permissions, which is no reason to stop.
  struct stat old;
  // fchmod ignores the umask, so a target of mode 0664 yields 0664 even under umask 022. The mask
  // drops the file-type bits of st_mode.
  if (stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) (void)fchmod(file->fd.get(), old.st_mode & 07777);
  return PendingFile(target, std::move(file->path), std::move(file->fd));
}

Result<Fd> createScratchFile(const std::string& target, PendingFile::Naming naming) {
  auto file = createUnnamedFile(directoryOf(target), 0600, naming, [&] { return randomTempPath(target); }, target);
  if (!file) return file.error();
  // The data stays reachable through the open descriptor until that is closed.
  if (!file->path.empty()) ::unlink(file->path.c_str());
  return std::move(file->fd);
}

// The source is left marked done with no hidden name, so its destructor cannot unlink the file
// that now belongs to this object.
PendingFile::PendingFile(PendingFile&& other) noexcept
    : target_(std::move(other.target_)),
      tempPath_(std::exchange(other.tempPath_, {})),
      fd_(std::move(other.fd_)),
      done_(std::exchange(other.done_, true)) {}

PendingFile::~PendingFile() {
  if (!done_) discard();
}

void PendingFile::discard() {
  done_ = true;
  // Of no use to anyone once abandoned; an unnamed file goes with its descriptor.
  if (!tempPath_.empty()) ::unlink(tempPath_.c_str());
  tempPath_.clear();
  (void)fd_.close(target_);
}

// rename(2) cannot move an unnamed file, and linkat(2) will not replace target: the file is
// linked to a hidden name first and that name renamed over target.
MaybeError PendingFile::giveTempName() {
  std::string procPath = "/proc/self/fd/" + std::to_string(fd_.get());
  for (int attempt = 0;; attempt++) {
    std::string path = randomTempPath(target_);
    // The /proc entry is a symbolic link; without AT_SYMLINK_FOLLOW linkat would try to link that
    // entry rather than the file behind it.
    int rc = linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW);
    // Without /proc; AT_EMPTY_PATH needs CAP_DAC_READ_SEARCH, so it comes second.
    if (rc != 0 && errno == ENOENT) rc = linkat(fd_.get(), "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH);
    if (rc == 0) {
      tempPath_ = std::move(path);
      return std::nullopt;
    }
    // Only a name collision is retried, each time with a fresh name: attempts 0 to 100, so 101
    // names at most.
    if (errno != EEXIST || attempt == kLinkAttempts) return sysError("link", target_, errno);
  }
}

MaybeError PendingFile::commit(MaybeError* unsynced) {
  MaybeError err = [&]() -> MaybeError {
    if (done_) return Error{"rename " + target_ + ": already committed or discarded"};
    // Contents reach the disk before the name does; otherwise a crash after the rename could leave
    // target incomplete.
    if (fsync(fd_.get()) != 0) return sysError("fsync", target_, errno);
    // Must precede the close, since an unnamed file can be linked only through its open
    // descriptor.
    if (tempPath_.empty()) {
      if (auto linkErr = giveTempName()) return linkErr;
    }
    if (auto closeErr = fd_.close(target_)) return closeErr;
    if (::rename(tempPath_.c_str(), target_.c_str()) != 0) return sysError("rename", target_, errno);
    tempPath_.clear();
    return std::nullopt;
  }();
  if (err) {
    if (!done_) discard();
    return err;
  }
  done_ = true;
  // Without this a crash could lose the new name after the caller has already removed what
  // the file was made from.
  MaybeError syncErr = syncDirectory(directoryOf(target_));
  if (syncErr && unsynced) {
    *unsynced = std::move(syncErr);
    return std::nullopt;
  }
  return syncErr;
}

size_t hiddenNameLength(std::string_view targetName) {
  return kTempPrefix.size() + targetName.size() + 1 + kTempSuffixLen;
}

bool isPendingFileName(std::string_view fileName) {
  // The 2 stands for the dash and at least one character of target name, so the shortest match is
  // 19 + 2 + 6 = 27 characters. This also keeps the subtractions below from wrapping.
  if (fileName.size() < kTempPrefix.size() + 2 + kTempSuffixLen) return false;
  if (fileName.substr(0, kTempPrefix.size()) != kTempPrefix) return false;
  std::string_view suffix = fileName.substr(fileName.size() - kTempSuffixLen);
  if (fileName[fileName.size() - kTempSuffixLen - 1] != '-') return false;
  return suffix.find_first_not_of(kTempAlphabet) == std::string_view::npos;
}

std::string pendingFileTarget(std::string_view fileName) {
  if (!isPendingFileName(fileName)) return {};
  // For the 34 characters of ".pagetrove-partial-news.zip-AbC123" this takes 34 - 19 - 6 - 1 = 8,
  // "news.zip". Counting from the end lets the target's name contain dashes itself.
  return std::string(fileName.substr(kTempPrefix.size(), fileName.size() - kTempPrefix.size() - kTempSuffixLen - 1));
}

MaybeError removePendingLeftovers(const std::string& target, const std::vector<std::string>& names) {
  std::string dir(parentPrefix(target));
  std::string_view targetName = std::string_view(target).substr(dir.size());
  MaybeError result;
  for (const auto& name : names) {
    if (pendingFileTarget(name) != targetName) continue;
    std::string path = dir + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A failure does not stop the loop; the first one is kept and returned after the remaining
    // names were tried.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && !result) result = sysError("remove", path, errno);
  }
  return result;
}
