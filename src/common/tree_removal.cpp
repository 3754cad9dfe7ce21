#include "common/tree_removal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <mutex>
#include <unistd.h>
#include <utility>
#include <vector>

#include "common/file.h"
#include "common/scope_guard.h"

namespace {

constexpr size_t kUnlinkBatch = 512;
constexpr uint64_t kNamesPerRemover = 10000;

}  // namespace

MaybeError removeTreeWith(WorkerPool& pool, const std::string& path, const DirLayout& layout) {
  DirHandle dir(opendir(path.c_str()));
  if (!dir) return removeTree(path);  // not a directory, or unreadable: reported there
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
  // short list gets few.
  const uint64_t count = layout.count;
  const uint64_t removers = std::clamp<uint64_t>(count / kNamesPerRemover, 1, pool.maxThreads());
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
  bool others = false;  // entries that are not plain files: left to removeTree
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
  dir.reset();
  if (firstError) return firstError;
  if (others) return removeTree(path);
  if (::rmdir(path.c_str()) != 0) return sysError("remove", path, errno);
  return std::nullopt;
}
