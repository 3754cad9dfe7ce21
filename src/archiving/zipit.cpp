#include "archiving/zipit.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "archiving/deflate_entry.h"
#include "archiving/zip_writer.h"
#include "common/file.h"
#include "common/scope_guard.h"

namespace {

constexpr std::string_view kTempPrefix = ".pagetrove-partial-";
constexpr std::string_view kTempAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kTempSuffixLen = 6;
constexpr size_t kReadSize = 128 * 1024;

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

std::string_view lastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

std::string_view parentDir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return path.substr(0, slash + 1);
}

struct TempFile {
  Fd fd;
  std::string path;
};

// Creates ".pagetrove-partial-<target's name>-XXXXXX" beside target. open(2) with O_EXCL rather
// than mkstemp so that the process's umask applies as it would to target itself.
Result<TempFile> createTempBeside(const std::string& target) {
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, kTempAlphabet.size() - 1);
  std::string base = std::string(parentDir(target)) + std::string(kTempPrefix) +
                     std::string(lastElement(target)) + "-";
  for (int attempt = 0;; attempt++) {
    std::string path = base;
    for (size_t i = 0; i < kTempSuffixLen; i++) path += kTempAlphabet[pick(rng)];
    int fd;
    do {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return TempFile{Fd(fd), std::move(path)};
    if (errno != EEXIST || attempt == 100) return sysError("open", target, errno);
  }
}

// Gives the names in a directory in byte-wise order while holding only a batch of them: each
// pass over the directory keeps the smallest names after the last one given so far. A list
// directory of a million pages then costs a few dozen passes instead of a million names in
// memory; one of a few thousand pages, a single pass.
class SortedDirNames {
 public:
  explicit SortedDirNames(const std::string& dir) : dir_(dir) {}

  // Sets name to the next name and returns true, or returns false after the last one.
  Result<bool> next(std::string& name) {
    if (pos_ == batch_.size()) {
      if (complete_) return false;
      if (auto err = refill()) return *err;
      if (batch_.empty()) return false;
    }
    name = std::move(batch_[pos_++]);
    return true;
  }

 private:
  static constexpr size_t kMinBatch = 16384;
  static constexpr size_t kMaxPasses = 32;

  MaybeError refill() {
    DirHandle d(opendir(dir_.c_str()));
    if (!d) return sysError("open", dir_, errno);
    std::vector<std::string> heap;  // a max-heap of the smallest names after last_
    size_t total = 0;
    bool more = false;  // names beyond the batch were seen
    while (true) {
      errno = 0;
      dirent* e = readdir(d.get());
      if (!e) {
        if (errno != 0) return sysError("readdir", dir_, errno);
        break;
      }
      // std::string_view compares as unsigned bytes.
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      ++total;
      if (started_ && name <= last_) continue;
      if (heap.size() < limit_) {
        heap.emplace_back(name);
        std::push_heap(heap.begin(), heap.end());
        continue;
      }
      more = true;
      if (name >= heap.front()) continue;
      std::pop_heap(heap.begin(), heap.end());
      heap.back() = name;
      std::push_heap(heap.begin(), heap.end());
    }
    std::sort_heap(heap.begin(), heap.end());
    batch_ = std::move(heap);
    pos_ = 0;
    complete_ = !more;
    started_ = true;
    if (!batch_.empty()) last_ = batch_.back();
    limit_ = std::max(kMinBatch, total / kMaxPasses);
    return std::nullopt;
  }

  const std::string& dir_;
  std::vector<std::string> batch_;
  size_t pos_ = 0;
  size_t limit_ = kMinBatch;
  std::string last_;  // the last name of the batches so far
  bool started_ = false;
  bool complete_ = false;
};

using Visitor = MaybeError (*)(void* ctx, const std::string& path, const struct stat* info, MaybeError err);

// Visits path, then (for a directory) each of its entries in byte-wise order, depth first.
// Entries are looked up without following links, so a linked directory is not entered.
// Stops at the first error the visitor returns.
MaybeError walk(const std::string& path, const struct stat& info, Visitor visit, void* ctx) {
  if (auto err = visit(ctx, path, &info, std::nullopt)) return err;
  if (!S_ISDIR(info.st_mode)) return std::nullopt;
  SortedDirNames names(path);
  for (std::string name;;) {
    auto more = names.next(name);
    if (!more) return visit(ctx, path, &info, more.error());
    if (!*more) break;
    std::string child = joinPath(path, name);
    struct stat st;
    if (lstat(child.c_str(), &st) != 0) {
      if (auto err = visit(ctx, child, nullptr, sysError("lstat", child, errno))) return err;
      continue;
    }
    if (auto err = walk(child, st, visit, ctx)) return err;
  }
  return std::nullopt;
}

// What addEntry reads besides its arguments.
struct Archiver {
  Archiver(const std::string& source, std::string baseDir, ZipBuilder& archive)
      : source(source), baseDir(std::move(baseDir)), archive(archive) {}

  const std::string& source;
  std::string baseDir;
  ZipBuilder& archive;
  struct stat archiveFile {};  // the file being written, so that it is never read into itself
  Deflater deflater;
  std::string readBuf;
  std::string outBuf;
};

MaybeError copyFile(Archiver& a, int fd, const std::string& path) {
  a.readBuf.resize(kReadSize);
  while (true) {
    ssize_t n = ::read(fd, a.readBuf.data(), a.readBuf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("read", path, errno);
    }
    if (n == 0) break;
    a.outBuf.clear();
    if (auto err = a.deflater.add(std::string_view(a.readBuf.data(), static_cast<size_t>(n)), a.outBuf)) return err;
    if (auto err = a.archive.addData(a.outBuf)) return err;
  }
  a.outBuf.clear();
  auto sums = a.deflater.finish(a.outBuf);
  if (!sums) return sums.error();
  if (auto err = a.archive.addData(a.outBuf)) return err;
  return a.archive.endEntry(*sums);
}

// Adds path, found by the walk with info, to the archive.
MaybeError addEntry(void* ctx, const std::string& path, const struct stat* info, MaybeError err) {
  Archiver& a = *static_cast<Archiver*>(ctx);
  if (err) return err;

  ZipEntryHeader header;
  header.name = std::string(lastElement(path));
  if (!a.baseDir.empty()) {
    std::string_view rest = std::string_view(path).substr(a.source.size());
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    header.name = rest.empty() ? a.baseDir : a.baseDir + "/" + std::string(rest);
  }

  if (S_ISDIR(info->st_mode)) {
    header.name += "/";
    header.method = kMethodStored;
    header.mode = info->st_mode;
    header.modTime = info->st_mtime;
    return a.archive.addEntry(header, {}, storedSums({}));
  }

  // O_NONBLOCK so that a FIFO cannot hang the walk; such files are refused below. The header
  // comes from the opened file, so a link is archived as the file it points to.
  auto file = openFile(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!file) return file.error();
  struct stat st;
  if (fstat(file->get(), &st) != 0) return sysError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error{"open " + path + ": not a regular file"};
  if (st.st_dev == a.archiveFile.st_dev && st.st_ino == a.archiveFile.st_ino) {
    // Reading the archive into itself would never end: every read makes it grow.
    return Error{"open " + path + ": is the archive being written"};
  }
  header.method = kMethodDeflate;
  header.mode = st.st_mode;
  header.modTime = st.st_mtime;
  header.sizeHint = static_cast<uint64_t>(st.st_size);
  if (auto err = a.archive.beginEntry(header)) return err;
  MaybeError copyErr = copyFile(a, file->get(), path);
  MaybeError closeErr = file->close(path);
  return copyErr ? copyErr : closeErr;
}

}  // namespace

bool isArchiveTempName(std::string_view fileName) {
  if (fileName.size() < kTempPrefix.size() + 2 + kTempSuffixLen) return false;
  if (fileName.substr(0, kTempPrefix.size()) != kTempPrefix) return false;
  std::string_view suffix = fileName.substr(fileName.size() - kTempSuffixLen);
  if (fileName[fileName.size() - kTempSuffixLen - 1] != '-') return false;
  return suffix.find_first_not_of(kTempAlphabet) == std::string_view::npos;
}

MaybeError zipit(const std::string& source, const std::string& target) {
  auto temp = createTempBeside(target);
  if (!temp) return temp.error();
  ScopeGuard removeTemp([&] {
    // The archive failed; its partial file is of no use to anyone.
    ::unlink(temp->path.c_str());
  });

  // Keep the permissions of an archive being replaced, as rewriting it in place would.
  // A failure leaves the new file with the umask's permissions, which is no reason to stop.
  struct stat old;
  if (stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) (void)fchmod(temp->fd.get(), old.st_mode & 07777);

  ZipBuilder archive(temp->fd.get(), target);
  MaybeError walkErr = [&]() -> MaybeError {
    struct stat info;
    if (stat(source.c_str(), &info) != 0) return sysError("stat", source, errno);
    // "news/" walks as "news", so that paths below it read "news/1.html".
    std::string root = source;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    Archiver a(root, S_ISDIR(info.st_mode) ? std::string(lastElement(root)) : std::string(), archive);
    if (fstat(temp->fd.get(), &a.archiveFile) != 0) return sysError("stat", temp->path, errno);
    return walk(root, info, addEntry, &a);
  }();
  // Finished on every path, so that what was written is flushed before the file is closed.
  MaybeError finishErr = archive.finish();
  MaybeError syncErr;
  if (!walkErr && !finishErr && fsync(temp->fd.get()) != 0) syncErr = sysError("fsync", target, errno);
  MaybeError closeErr = temp->fd.close(target);
  if (walkErr) return walkErr;
  if (finishErr) return finishErr;
  if (syncErr) return syncErr;
  if (closeErr) return closeErr;

  if (::rename(temp->path.c_str(), target.c_str()) != 0) return sysError("rename", target, errno);
  removeTemp.dismiss();
  return std::nullopt;
}
