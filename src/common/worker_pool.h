// Worker threads running submitted jobs, with a bound on the memory their jobs hold, queued or
// running: a submitter that would pass it waits (or, with trySubmit, is refused), so a fast
// producer cannot queue without limit. A thread is started only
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
#include <thread>
#include <vector>

#include "common/memory_budget.h"

class WorkerPool {
 public:
  // One per core up to sixteen: at -p 8 on 15 cores, eight threads writing, compressing and
  // removing the pages of every list were what the lists waited for, and sixteen fetched the
  // same pages 4 % sooner (bench/results/perf.md). Threads start only as work backs up, so a
  // light run keeps few; each costs memory (its compressors, heap and stack).
  static constexpr size_t kDefaultMaxThreads = 16;
  // What the pool holds at most, queued and running jobs together, by their weight.
  static constexpr size_t kDefaultMaxHeldBytes = kPoolHeldBytes;

  // Starts a thread running body; throws std::system_error when it cannot (as std::thread does).
  using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

  // Told, on a worker thread, once a job ends after a refused trySubmit: there may be room now.
  // Owned by the submitter, which must stop listening before it goes.
  struct RoomListener {
    std::function<void()> notify;  // must not call back into the pool
  };

  // maxThreads 0 means one per core, at most kDefaultMaxThreads. Jobs hold their weight from
  // submission until they end: at most maxHeldBytes of it and maxQueuedJobs waiting jobs are let
  // in (a job heavier than that still goes in when the pool holds nothing).
  explicit WorkerPool(size_t maxThreads = 0, size_t maxHeldBytes = kDefaultMaxHeldBytes, size_t maxQueuedJobs = 256,
                      ThreadStarter startThread = {});
  // Runs every job already submitted, then joins the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues job, waiting while the pool is full; weight is what it holds in memory until it ends
  // (a page body and its compressed copy, say).
  void submit(std::function<void()> job, size_t weight = 0);
  // Queues job and returns true, or returns false at once when the pool is full, leaving job
  // as it was; listener (if any) is then told when a job ends.
  bool trySubmit(std::function<void()>& job, size_t weight, RoomListener* listener = nullptr);
  // listener is told nothing more once this returns.
  void stopListening(RoomListener* listener);

  // Counts weight that a job leaves behind when it ends (results held for others), as held
  // until giveBack returns it; it never waits and is never refused, so what it counts must be
  // part of a running job's weight when it is kept. giveBack tells waiters and listeners as a
  // job's end does.
  void keep(size_t weight);
  void giveBack(size_t weight);

  // Both forms run job on the calling thread when no worker thread exists and none can be
  // started, so that work is never stranded. A job that throws ends there; reporting it is the
  // job's own business, the thread goes on.

  size_t maxHeldBytes() const { return maxBytes_; }
  size_t maxThreads() const { return maxThreads_; }
  // Threads that would take a job now: idle ones, and ones not yet started, less the jobs
  // waiting for them. A hint; it may be stale at once.
  size_t spareThreads();

 private:
  struct Job {
    std::function<void()> run;
    size_t weight;
  };
  bool hasRoom(size_t weight) const;  // REQUIRES: mu_ held
  // Queues job; false when it must run on the caller. REQUIRES: lock holds mu_, hasRoom.
  bool enqueue(std::unique_lock<std::mutex>& lock, std::function<void()>& job, size_t weight);
  void runInline(std::function<void()>& job, size_t weight);
  void release(size_t weight);
  void work();

  size_t maxThreads_;
  const size_t maxBytes_;
  const size_t maxJobs_;
  ThreadStarter startThread_;
  std::mutex mu_;
  std::condition_variable hasWork_;   // a job was queued, or stopping
  std::condition_variable hasRoom_;   // a job ended, or one left a full queue
  std::deque<Job> queue_;             // guarded by mu_
  size_t heldBytes_ = 0;              // weight of queued and running jobs, and kept; guarded by mu_
  bool stopping_ = false;             // guarded by mu_
  size_t idle_ = 0;                   // threads waiting for a job; guarded by mu_
  std::vector<std::thread> threads_;  // guarded by mu_
  std::vector<RoomListener*> listeners_;  // guarded by mu_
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
