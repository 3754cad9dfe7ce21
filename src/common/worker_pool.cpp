#include "common/worker_pool.h"

#include <algorithm>
#include <atomic>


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

void WorkerPool::keep(size_t weight) {
  std::lock_guard lock(mu_);
  heldBytes_ += weight;
}

void WorkerPool::giveBack(size_t weight) { release(weight); }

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
