// Owned file descriptors and the few file operations the program needs, with error values
// worded as "<op> <path>: <system message>". Any thread may call these.
#pragma once

#include <cstdint>
#include <dirent.h>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "common/error.h"

// Owns one file descriptor. close() reports the error; the destructor closes silently.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  bool isOpen() const { return fd_ >= 0; }
  int release();
  // Closes once; a second call is a no-op. path is used in the error text.
  MaybeError close(std::string_view path);

 private:
  int fd_ = -1;
};

// Owns a directory stream from opendir or fdopendir.
struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// open(2) with O_CLOEXEC added and EINTR retried: the descriptor, or -1 with errno set.
int openRetrying(const char* path, int flags, mode_t mode = 0);
// The same with the error "open <path>: <reason>".
Result<Fd> openFile(const std::string& path, int flags, mode_t mode = 0666);

// A new file for reading and writing in dir, with mode's permissions before the umask. It has
// no name at all (O_TMPFILE) where naming is unnamed and the file system allows it; else it
// is made under a path in dir that hiddenPath gives, and another while that one is taken (up
// to 100 times more); what becomes of that name is the caller's.
// Error: "open <nameInErrors>: <reason>".
enum class NewFileNaming { unnamed, hidden };
struct NewFile {
  Fd fd;
  std::string path;  // the name it was made under, or "" when it has none
};
Result<NewFile> createUnnamedFile(const std::string& dir, mode_t mode, NewFileNaming naming,
                                  const std::function<std::string()>& hiddenPath, std::string_view nameInErrors);

// Reading and writing with EINTR retried; path names the file in the errors, "read <path>:
// <reason>" and "write <path>: <reason>".
// One read(2) of up to len bytes into buf: how many came, 0 at the end of the file.
Result<size_t> readSome(int fd, char* buf, size_t len, std::string_view path);
// len bytes at offset into buf, read in as many calls as it takes: len, or fewer where the
// file ends first.
Result<size_t> preadFull(int fd, char* buf, size_t len, uint64_t offset, std::string_view path);
// All of data, retrying short writes; at the file's offset, or at offset.
MaybeError writeAll(int fd, std::string_view data, std::string_view path);
MaybeError pwriteAll(int fd, std::string_view data, uint64_t offset, std::string_view path);

// Makes one directory (not its parents).
MaybeError makeDir(const std::string& path, mode_t mode = 0755);

// Removes path and everything below it. Never follows a link, not even one swapped in while
// it works: each directory is opened with O_NOFOLLOW and its entries are removed through that
// descriptor, and a link is removed itself. Errors: "open <path>: ...", "remove <path>: ...".
MaybeError removeTree(const std::string& path);
// The same for the entry name of the open directory parentFd; path names it in the errors.
MaybeError removeTreeAt(int parentFd, const std::string& name, const std::string& path);

// Joins a directory and a name with the platform's separator.
std::string joinPath(std::string_view dir, std::string_view name);

// The directory part of path up to its last '/', that included ("news/" for "news/1.html",
// "/" for "/x"), or "" for a bare name.
std::string_view parentPrefix(std::string_view path);
// The directory that holds path, to open or stat: parentPrefix(path), or "." for a bare name.
std::string directoryOf(std::string_view path);
