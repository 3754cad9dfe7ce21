#include "common/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "common/file.h"
#include "common/scope_guard.h"

WorkerPool::WorkerPool(size_t maxThreads, size_t maxHeldBytes, size_t maxQueuedJobs, ThreadStarter startThread)
    : maxThreads_(maxThreads), maxBytes_(maxHeldBytes), maxJobs_(maxQueuedJobs), startThread_(std::move(startThread)) {
  if (maxThreads_ == 0) maxThreads_ = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kDefaultMaxThreads);
  if (!startThread_) startThread_ = [](std::function<void()> body) { return std::thread(std::move(body)); };
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  hasWork_.notify_all();
  // No submit can run now, so threads_ no longer changes.
  for (auto& t : threads_) t.join();
}

bool WorkerPool::hasRoom(size_t weight) const {
  return heldBytes_ == 0 || (heldBytes_ + weight <= maxBytes_ && queue_.size() < maxJobs_);
}

bool WorkerPool::enqueue(std::unique_lock<std::mutex>& lock, std::function<void()>& job, size_t weight) {
  // A backlog beyond one job per thread asks for another thread.
  if (idle_ == 0 && queue_.size() + 1 > threads_.size() && threads_.size() < maxThreads_) {
    try {
      threads_.push_back(startThread_([this] { work(); }));
    } catch (const std::exception&) {
      // No thread now: the ones there are take the job, or, when there are none, the caller.
      if (threads_.empty()) return false;
    }
  }
  queue_.push_back({std::move(job), weight});
  heldBytes_ += weight;
  lock.unlock();
  hasWork_.notify_one();
  return true;
}

void WorkerPool::runInline(std::function<void()>& job, size_t weight) {
  {
    std::lock_guard lock(mu_);
    heldBytes_ += weight;
  }
  auto run = std::move(job);
  try {
    run();
  } catch (...) {
  }
  release(weight);
}

void WorkerPool::submit(std::function<void()> job, size_t weight) {
  std::unique_lock lock(mu_);
  hasRoom_.wait(lock, [&] { return hasRoom(weight); });
  if (!enqueue(lock, job, weight)) {
    lock.unlock();
    runInline(job, weight);
  }
}

bool WorkerPool::trySubmit(std::function<void()>& job, size_t weight, RoomListener* listener) {
  std::unique_lock lock(mu_);
  if (!hasRoom(weight)) {
    if (listener && std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end()) {
      listeners_.push_back(listener);
    }
    return false;
  }
  if (!enqueue(lock, job, weight)) {
    lock.unlock();
    runInline(job, weight);
  }
  return true;
}

size_t WorkerPool::spareThreads() {
  std::lock_guard lock(mu_);
  size_t spare = idle_ + (maxThreads_ - threads_.size());
  return spare > queue_.size() ? spare - queue_.size() : 0;
}

void WorkerPool::stopListening(RoomListener* listener) {
  std::lock_guard lock(mu_);
  std::erase(listeners_, listener);
}

void WorkerPool::release(size_t weight) {
  {
    std::lock_guard lock(mu_);
    heldBytes_ -= weight;
    // Told under the lock, so that a listener that stops listening is told nothing after.
    for (RoomListener* l : listeners_) l->notify();
    listeners_.clear();
  }
  hasRoom_.notify_all();
}

void WorkerPool::work() {
  for (;;) {
    Job job;
    bool queueWasFull;
    {
      std::unique_lock lock(mu_);
      ++idle_;
      hasWork_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty()) return;  // stopping, and nothing left to run
      queueWasFull = queue_.size() >= maxJobs_;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // A submitter may be waiting for a place in the queue, not only for weight to be freed.
    if (queueWasFull) hasRoom_.notify_all();
    try {
      job.run();
    } catch (...) {
      // The job reports its own failures; this thread stays for the next one.
    }
    job.run = nullptr;  // what the job captured goes before its weight is given back
    release(job.weight);
  }
}

namespace {

constexpr size_t kUnlinkBatch = 512;
constexpr uint64_t kNamesPerRemover = 10000;

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

}  // namespace

MaybeError removeTreeWith(WorkerPool& pool, const std::string& path, NumberedNames numbered) {
  std::unique_ptr<DIR, DirCloser> dir(opendir(path.c_str()));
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
  const std::string suffix(numbered.suffix);
  const uint64_t removers = std::clamp<uint64_t>(numbered.count / kNamesPerRemover, 1, pool.maxThreads());
  std::atomic<uint64_t> nextFirst{1};
  for (uint64_t r = 0; r < removers && numbered.count > 0; ++r) {
    jobs.add();
    pool.submit([&] {
      ScopeGuard done([&] { jobs.done(); });
      std::string name;
      for (uint64_t first; (first = nextFirst.fetch_add(kUnlinkBatch)) <= numbered.count;) {
        const uint64_t last = std::min(numbered.count, first + kUnlinkBatch - 1);
        for (uint64_t n = first; n <= last; ++n) {
          name = std::to_string(n);
          name += suffix;
          if (!unlinkName(name.c_str(), true)) return;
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
