#include "common/tree_removal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <functional>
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
// A second remover overlaps the freeing of files with the first one's hold of the directory's
// lock; past three, removers of files not yet written out only spin on that lock. Eight
// directories of 10,000 files at once took 150 ms with one remover each and 100 ms with two
// (13.5 and 16 us of CPU per file); 20,000 in one, 140 ms with two, 105 with three (15.5 us)
// and 110 with four (22 us); 80,000, 0.46 s with two and 0.41 s with four (12 and 20 us).
constexpr uint64_t kNamesPerRemover = 5000;
constexpr uint64_t kRemoversAtFirst = 3;
// Where the files' blocks are on the disk, each unlink waits for the device as the blocks are
// freed, outside the directory's lock, and more removers overlap those waits: at 1,000,000 pages
// written out, eight took 29 s where four took 38. A remover whose batch took more than this many
// times its CPU time starts one more, up to the pool's threads.
constexpr int64_t kWaitingToRunning = 3;

int64_t threadCpuNanos() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t wallNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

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
  // short list gets few and a long one starts with kRemoversAtFirst; more are started only
  // while the unlinks wait for the device.
  const uint64_t count = layout.count;
  const uint64_t most = std::max<uint64_t>(pool.maxThreads(), 1);
  std::atomic<uint64_t> nextFirst{1};
  std::atomic<uint64_t> removers{0};
  std::function<void()> remover;
  // Starts one more remover, unless `most` have been started; false when none could be. A job
  // may not wait for room in the pool (the room it would wait for could be its own), so one
  // started from a remover is only offered. Names no remover takes are left to the listing pass.
  auto startRemover = [&](bool fromJob) {
    if (removers.fetch_add(1) >= most) {
      --removers;
      return false;
    }
    bool started = false;
    jobs.add();
    try {
      std::function<void()> job = remover;
      if (fromJob) {
        started = pool.trySubmit(job, 0);
      } else {
        pool.submit(std::move(job));
        started = true;
      }
    } catch (...) {
      // Fewer removers.
    }
    if (!started) {
      --removers;
      jobs.done();
    }
    return started;
  };
  remover = [&] {
    ScopeGuard done([&] { jobs.done(); });
    for (uint64_t first; (first = nextFirst.fetch_add(kUnlinkBatch)) <= count;) {
      const uint64_t last = std::min(count, first + kUnlinkBatch - 1);
      const int64_t cpuBefore = threadCpuNanos(), wallBefore = wallNanos();
      for (uint64_t n = first; n <= last; ++n) {
        if (!unlinkName(layout.nameOf(n).c_str(), true)) return;
      }
      const int64_t ran = threadCpuNanos() - cpuBefore, took = wallNanos() - wallBefore;
      const bool namesLeft = last + kNamesPerRemover <= count;
      if (namesLeft && took > kWaitingToRunning * ran) startRemover(true);
    }
  };
  const uint64_t atFirst = std::clamp<uint64_t>(count / kNamesPerRemover, 1, std::min(kRemoversAtFirst, most));
  for (uint64_t r = 0; r < atFirst && count > 0; ++r) {
    if (!startRemover(false)) break;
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
