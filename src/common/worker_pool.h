// Worker threads running submitted jobs, with a bound on the work waiting: a submitter that
// would pass it waits, so a fast producer cannot queue without limit. A thread is started only
// when a job finds none idle, up to the limit, so light work keeps few threads (and their
// memory). The run has one pool, shared by every list. Any thread may submit; jobs run in no
// fixed order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"

class WorkerPool {
 public:
  // Eight threads compress 2 GB/s of pages, more than a list can fetch; each more would cost
  // memory (its compressor, heap and stack) for nothing.
  static constexpr size_t kDefaultMaxThreads = 8;

  // maxThreads 0 means one per core, at most kDefaultMaxThreads. At most maxQueuedBytes of
  // submitted weight and maxQueuedJobs jobs wait at once (a job heavier than that still goes in
  // when nothing else waits).
  explicit WorkerPool(size_t maxThreads = 0, size_t maxQueuedBytes = 1 << 20, size_t maxQueuedJobs = 256);
  // Runs every job already submitted, then joins the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues job; weight is what it holds in memory until it runs (a page body, say).
  void submit(std::function<void()> job, size_t weight = 0);

 private:
  struct Job {
    std::function<void()> run;
    size_t weight;
  };
  void work();

  size_t maxThreads_;
  const size_t maxBytes_;
  const size_t maxJobs_;
  std::mutex mu_;
  std::condition_variable hasWork_;   // a job was queued, or stopping
  std::condition_variable hasRoom_;   // a job was taken
  std::deque<Job> queue_;             // guarded by mu_
  size_t queuedBytes_ = 0;            // guarded by mu_
  bool stopping_ = false;             // guarded by mu_
  size_t idle_ = 0;                   // threads waiting for a job; guarded by mu_
  std::vector<std::thread> threads_;  // guarded by mu_
};

// Counts a group's jobs still to run, so that their owner can wait for the last one. Jobs call
// done() once each, last thing; any thread.
class JobGroup {
 public:
  void add() {
    std::lock_guard lock(mu_);
    ++pending_;
  }
  void done() {
    std::lock_guard lock(mu_);
    if (--pending_ == 0) idle_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return pending_ == 0; });
  }
  ~JobGroup() { wait(); }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  size_t pending_ = 0;  // guarded by mu_
};

// Files named "1<suffix>" to "<count><suffix>", made in number order.
struct NumberedNames {
  uint64_t count = 0;
  std::string_view suffix;
};

// Removes path and everything below it, like removeTree, with the plain files of path itself
// unlinked by the pool's threads: most of an unlink's cost, freeing the file, runs outside the
// directory's lock, so removals overlap. The numbered names go first, in runs of consecutive
// numbers (a missing one is no error): files made in that order lie in that order in the file
// system's inode table, so a million of them go a third faster than in the directory's own
// order. Returns the first error.
MaybeError removeTreeWith(WorkerPool& pool, const std::string& path, NumberedNames numbered = {});
