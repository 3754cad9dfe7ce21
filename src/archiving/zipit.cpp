#include "archiving/zipit.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "archiving/deflate_entry.h"
#include "archiving/pending_file.h"
#include "archiving/zip_writer.h"
#include "common/file.h"

namespace {

constexpr size_t kReadSize = 128 * 1024;

std::string_view lastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1);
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

// True when dir holds only the layout's names, so that they can be made in order instead of
// sorted from listings: one pass, no names held.
Result<bool> holdsOnlyLayoutNames(const std::string& dir, const DirLayout& layout) {
  DirHandle d(opendir(dir.c_str()));
  if (!d) return sysError("open", dir, errno);
  while (true) {
    errno = 0;
    dirent* e = readdir(d.get());
    if (!e) {
      if (errno != 0) return sysError("readdir", dir, errno);
      return true;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || (!layout.lastName.empty() && name == layout.lastName)) continue;
    auto n = layout.numberOf(name);
    if (!n || *n > layout.count) return false;
  }
}

// Visits path, then (for a directory) each of its entries in byte-wise order, depth first.
// Entries are looked up without following links, so a linked directory is not entered.
// Stops at the first error the visitor returns. A top directory that holds only the names of
// its layout, in an order the layout knows, has its names made instead.
MaybeError walk(const std::string& path, const struct stat& info, Visitor visit, void* ctx,
                const DirLayout& layout = {}) {
  if (auto err = visit(ctx, path, &info, std::nullopt)) return err;
  if (!S_ISDIR(info.st_mode)) return std::nullopt;
  auto visitChild = [&](const std::string& name, bool mayBeMissing) -> MaybeError {
    std::string child = joinPath(path, name);
    struct stat st;
    if (lstat(child.c_str(), &st) != 0) {
      // A number whose file was never made.
      if (mayBeMissing && errno == ENOENT) return std::nullopt;
      return visit(ctx, child, nullptr, sysError("lstat", child, errno));
    }
    return walk(child, st, visit, ctx);
  };
  if (layout.count > 0 && layout.nameOrderIsKnown()) {
    auto onlyLayout = holdsOnlyLayoutNames(path, layout);
    if (!onlyLayout) return visit(ctx, path, &info, onlyLayout.error());
    if (*onlyLayout) {
      auto err = layout.forEachInNameOrder([&](uint64_t n) { return visitChild(layout.nameOf(n), true); });
      if (err) return err;
      if (layout.lastName.empty()) return std::nullopt;
      return visitChild(std::string(layout.lastName), true);
    }
  }
  SortedDirNames names(path);
  for (std::string name;;) {
    auto more = names.next(name);
    if (!more) return visit(ctx, path, &info, more.error());
    if (!*more) break;
    if (auto err = visitChild(name, false)) return err;
  }
  return std::nullopt;
}

// What addEntry reads besides its arguments.
struct Archiver {
  Archiver(const std::string& source, std::string baseDir, const std::string& target, ZipBuilder& archive,
           const DirLayout& layout, EntrySpool* spool)
      : source(source), baseDir(std::move(baseDir)), target(target), archive(archive), layout(layout), spool(spool) {}

  const std::string& source;
  std::string baseDir;
  const std::string& target;
  ZipBuilder& archive;
  const DirLayout& layout;
  EntrySpool* spool;
  struct stat targetDir {};  // where the archive goes, which must not be inside source
  Deflater deflater;
  std::string readBuf;
  std::string outBuf;
};

MaybeError copyFile(Archiver& a, int fd, const std::string& path) {
  a.readBuf.resize(kReadSize);
  while (true) {
    auto n = readSome(fd, a.readBuf.data(), a.readBuf.size(), path);
    if (!n) return n.error();
    if (*n == 0) break;
    a.outBuf.clear();
    if (auto err = a.deflater.add(std::string_view(a.readBuf.data(), *n), a.outBuf)) return err;
    if (auto err = a.archive.addData(a.outBuf)) return err;
  }
  a.outBuf.clear();
  auto sums = a.deflater.finish(a.outBuf);
  if (!sums) return sums.error();
  if (auto err = a.archive.addData(a.outBuf)) return err;
  return a.archive.endEntry(*sums);
}

// The spool's copy of path, found by the walk with info, when path is a numbered file of the
// layout directly in source and the spool holds it as it is now.
Result<std::optional<EntrySpool::Spooled>> findSpooled(Archiver& a, const std::string& path, const struct stat& info) {
  if (!a.spool || !S_ISREG(info.st_mode) || parentPrefix(path).size() != a.source.size() + 1) {
    return std::optional<EntrySpool::Spooled>();
  }
  auto n = a.layout.numberOf(lastElement(path));
  if (!n || *n > a.layout.count) return std::optional<EntrySpool::Spooled>();
  return a.spool->find(*n, static_cast<uint64_t>(info.st_size));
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
    if (info->st_dev == a.targetDir.st_dev && info->st_ino == a.targetDir.st_ino) {
      return Error{"create " + a.target + ": inside " + a.source + ", the directory being archived"};
    }
    header.name += "/";
    header.method = kMethodStored;
    header.mode = info->st_mode;
    header.modTime = info->st_mtime;
    return a.archive.addEntry(header, {}, storedSums({}));
  }

  // A page compressed while its list was fetched is copied from the spool.
  auto spooled = findSpooled(a, path, *info);
  if (!spooled) return spooled.error();
  if (*spooled) {
    header.method = kMethodDeflate;
    header.mode = info->st_mode;
    header.modTime = info->st_mtime;
    header.sizeHint = static_cast<uint64_t>(info->st_size);
    if (auto err = a.archive.beginEntry(header)) return err;
    return a.spool->copyEntry(a.archive, **spooled);
  }

  // O_NONBLOCK so that a FIFO cannot hang the walk; such files are refused below. The header
  // comes from the opened file, so a link is archived as the file it points to.
  auto file = openFile(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!file) return file.error();
  struct stat st;
  if (fstat(file->get(), &st) != 0) return sysError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error{"open " + path + ": not a regular file"};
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

bool isArchiveTempName(std::string_view fileName) { return isPendingFileName(fileName); }

MaybeError zipit(const std::string& source, const std::string& target, const DirLayout& layout, EntrySpool* spool,
                 std::string_view rootName, MaybeError* unsynced) {
  auto pending = PendingFile::create(target);
  if (!pending) return pending.error();

  ZipBuilder archive(pending->fd(), target);
  MaybeError walkErr = [&]() -> MaybeError {
    struct stat info;
    if (stat(source.c_str(), &info) != 0) return sysError("stat", source, errno);
    // "news/" walks as "news", so that paths below it read "news/1.html".
    std::string root = source;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    std::string baseDir;
    if (S_ISDIR(info.st_mode)) baseDir = rootName.empty() ? lastElement(root) : rootName;
    Archiver a(root, std::move(baseDir), target, archive, layout, spool);
    std::string targetDir = directoryOf(target);
    if (stat(targetDir.c_str(), &a.targetDir) != 0) return sysError("stat", targetDir, errno);
    return walk(root, info, addEntry, &a, layout);
  }();
  // Finished on every path, so that what was written is flushed before the file goes.
  MaybeError finishErr = archive.finish();
  if (walkErr) return walkErr;
  if (finishErr) return finishErr;
  return pending->commit(unsynced);
}
