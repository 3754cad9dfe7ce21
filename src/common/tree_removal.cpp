#include "common/tree_removal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>
#include <utility>
#include <vector>

#include "common/file.h"
#include "common/scope_guard.h"

namespace {

constexpr size_t kUnlinkBatch = 512;
constexpr uint64_t kNamesPerRemover = 10000;
// Past four, removers of files not yet written out only spin on the directory's lock: at 80,000
// pages eight took twice the CPU of four for no less time. Where the files' blocks are on the
// disk, each unlink also waits for the device, outside that lock, and four still overlap most of
// those waits.
constexpr uint64_t kMaxRemovers = 4;

}  // namespace

MaybeError removeTreeWith(WorkerPool& pool, const std::string& path, const DirLayout& layout) {
  // Everything below works from descriptors: the parent's, and the directory's own, opened
  // without following a link, so that a link swapped in for path is removed itself and the
  // files of what it points at are never touched.
  const std::string_view prefix = parentPrefix(path);
  const std::string base = path.substr(prefix.size());
  Fd parent;
  if (!prefix.empty()) {
    auto opened = openFile(std::string(prefix), O_RDONLY | O_DIRECTORY);
    if (!opened) return opened.error();
    parent = std::move(*opened);
  }
  // A bare name's parent is the working directory, which AT_FDCWD holds as a descriptor would.
  const int parentFd = parent.isOpen() ? parent.get() : AT_FDCWD;
  int openedFd = openat(parentFd, base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // Not a directory, or one that cannot be opened: removed, or the error told, there.
  if (openedFd < 0) return removeTreeAt(parentFd, base, path);
  DirHandle dir(fdopendir(openedFd));
  if (!dir) {
    int err = errno;
    ::close(openedFd);
    return sysError("open", path, err);
  }
  int dirFd = dirfd(dir.get());
  std::mutex mu;
  MaybeError firstError;  // guarded by mu
  JobGroup jobs;
  // False, with the error kept, when name could not be removed. A directory under a numbered
  // name is left to the listing pass.
  auto unlinkName = [&](const char* name, bool numberedName) {
    if (unlinkat(dirFd, name, 0) == 0 || errno == ENOENT || (numberedName && errno == EISDIR)) return true;
    int err = errno;
    std::lock_guard lock(mu);
    if (!firstError) firstError = sysError("remove", joinPath(path, name), err);
    return false;
  };

  // Removers share the numbers in batches, taken in order. Each more one overlaps the freeing
  // of its files with the others' but spins on the directory's lock while they hold it, so a
  // short list gets few, and a long one no more than kMaxRemovers.
  const uint64_t count = layout.count;
  const uint64_t most = std::max<uint64_t>(std::min<uint64_t>(kMaxRemovers, pool.maxThreads()), 1);
  const uint64_t removers = std::clamp<uint64_t>(count / kNamesPerRemover, 1, most);
  std::atomic<uint64_t> nextFirst{1};
  for (uint64_t r = 0; r < removers && count > 0; ++r) {
    jobs.add();
    pool.submit([&] {
      ScopeGuard done([&] { jobs.done(); });
      for (uint64_t first; (first = nextFirst.fetch_add(kUnlinkBatch)) <= count;) {
        const uint64_t last = std::min(count, first + kUnlinkBatch - 1);
        for (uint64_t n = first; n <= last; ++n) {
          if (!unlinkName(layout.nameOf(n).c_str(), true)) return;
        }
      }
    });
  }
  jobs.wait();
  if (firstError) return firstError;

  auto unlinkBatch = [&](std::vector<std::string> names) {
    // Weighed by what the names hold, so that listing a huge directory cannot run ahead of
    // the removals by more than the pool's bound.
    size_t weight = names.size() * sizeof(std::string);
    for (const auto& name : names) weight += name.capacity();
    jobs.add();
    pool.submit([&, names = std::move(names)] {
      ScopeGuard done([&] { jobs.done(); });
      for (const auto& name : names) {
        if (!unlinkName(name.c_str(), false)) break;
      }
    }, weight);
  };
  std::vector<std::string> batch;
  bool others = false;  // entries that are not plain files, removed after the files
  while (dirent* e = readdir(dir.get())) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (e->d_type != DT_REG) {
      others = true;
      continue;
    }
    batch.emplace_back(name);
    if (batch.size() == kUnlinkBatch) unlinkBatch(std::exchange(batch, {}));
  }
  if (!batch.empty()) unlinkBatch(std::move(batch));
  jobs.wait();
  if (firstError) return firstError;
  if (others) {
    // Listed again from the same descriptor: what is left is the few entries that are not
    // plain files (or, where readdir gives no types, all of them).
    rewinddir(dir.get());
    while (dirent* e = readdir(dir.get())) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      if (auto err = removeTreeAt(dirFd, name, joinPath(path, name))) return err;
    }
  }
  dir.reset();
  if (unlinkat(parentFd, base.c_str(), AT_REMOVEDIR) != 0) return sysError("remove", path, errno);
  return std::nullopt;
}
