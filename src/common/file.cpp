/*
 * Wraps POSIX descriptor, read, write and directory calls so that a failure comes back as an Error
 * worded from errno. The opening functions go through openRetrying and hand the descriptor to an
 * Fd, which owns it from then on; the read and write helpers only borrow a plain descriptor and
 * leave it open. Tree removal recurses by descriptor, with the joined paths used for error texts
 * alone.
 */
#include "common/file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Without the self check, an object moved onto itself would close its descriptor and go on holding
// the dead number.
Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

int Fd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

MaybeError Fd::close(std::string_view path) {
  if (fd_ < 0) return std::nullopt;
  // Released before closing, so the destructor cannot close the number again after another
  // thread's open has been given it.
  int fd = release();
  // On Linux the descriptor is gone even when close fails, so it is never retried.
  if (::close(fd) != 0) return sysError("close", path, errno);
  return std::nullopt;
}

int openRetrying(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Result<Fd> openFile(const std::string& path, int flags, mode_t mode) {
  int fd = openRetrying(path.c_str(), flags, mode);
  if (fd < 0) return sysError("open", path, errno);
  return Fd(fd);
}

Result<NewFile> createUnnamedFile(const std::string& dir, mode_t mode, NewFileNaming naming,
                                  const std::function<std::string()>& hiddenPath, std::string_view nameInErrors) {
  constexpr int kNameAttempts = 100;
  // open(2) rather than mkstemp, so that the umask applies as it does to any file made.
  if (naming == NewFileNaming::unnamed) {
    // O_TMPFILE takes the directory itself as the path.
    int fd = openRetrying(dir.c_str(), O_TMPFILE | O_RDWR, mode);
    if (fd >= 0) return NewFile{Fd(fd), {}};
    // How a kernel or file system without unnamed files answers.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return sysError("open", nameInErrors, errno);
  }
  for (int attempt = 0;; attempt++) {
    std::string path = hiddenPath();
    // O_EXCL turns a name that exists, even as a dangling link, into EEXIST, so another's file is
    // never opened here. Attempts 0 to 100 make 101 tries at most.
    int fd = openRetrying(path.c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
    if (fd >= 0) return NewFile{Fd(fd), std::move(path)};
    if (errno != EEXIST || attempt == kNameAttempts) return sysError("open", nameInErrors, errno);
  }
}

Result<size_t> readSome(int fd, char* buf, size_t len, std::string_view path) {
  while (true) {
    ssize_t n = ::read(fd, buf, len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return sysError("read", path, errno);
  }
}

Result<size_t> preadFull(int fd, char* buf, size_t len, uint64_t offset, std::string_view path) {
  size_t done = 0;
  while (done < len) {
    // If 4 of 10 bytes at offset 100 arrive, the next call asks for 6 at 104. pread leaves the
    // file offset alone, so threads can share fd.
    ssize_t n = ::pread(fd, buf + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("read", path, errno);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

MaybeError writeAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", path, errno);
    }
    // A short write only trims the view; bytes already written stay in the file if a later call
    // fails.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

MaybeError pwriteAll(int fd, std::string_view data, uint64_t offset, std::string_view path) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return std::nullopt;
}

MaybeError makeDir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return sysError("mkdir", path, errno);
  return std::nullopt;
}

MaybeError removeTreeAt(int parentFd, const std::string& name, const std::string& path) {
  // Opening doubles as the type test: with these flags only a real directory succeeds.
  int dirFd = openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) {
    // A link (ELOOP) or anything else that is not a directory goes as it is.
    if (errno != ENOTDIR && errno != ELOOP) return sysError("open", path, errno);
    if (unlinkat(parentFd, name.c_str(), 0) != 0) return sysError("remove", path, errno);
    return std::nullopt;
  }
  // On success the stream owns dirFd, which stays usable for the calls below until dir is reset.
  DirHandle dir(fdopendir(dirFd));
  if (!dir) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(dirFd);
    return sysError("open", path, err);
  }
  MaybeError result;
  while (dirent* entry = readdir(dir.get())) {
    std::string child = entry->d_name;
    if (child == "." || child == "..") continue;
    // Most entries are plain files whose type readdir already gives: no open needed.
    if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) {
      if (unlinkat(dirFd, child.c_str(), 0) == 0) continue;
      result = sysError("remove", joinPath(path, child), errno);
      break;
    }
    // An entry of unknown type comes here too; the call unlinks it if it proves not to be a
    // directory.
    if (auto err = removeTreeAt(dirFd, child, joinPath(path, child))) {
      result = err;
      break;
    }
  }
  dir.reset();
  if (result) return result;
  // Succeeds only on an empty directory, so a name added meanwhile makes this fail.
  if (unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0) return sysError("remove", path, errno);
  return std::nullopt;
}

MaybeError removeTree(const std::string& path) { return removeTreeAt(AT_FDCWD, path, path); }

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir).append("/").append(name);
  return out;
}

// The result points into path's characters and must not outlive them.
std::string_view parentPrefix(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
}

std::string directoryOf(std::string_view path) {
  std::string_view dir = parentPrefix(path);
  return dir.empty() ? std::string(".") : std::string(dir);
}
