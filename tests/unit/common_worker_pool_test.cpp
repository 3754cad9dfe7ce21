// The worker pool runs every job, holds submitters back at its bound, survives failing jobs and
// threads.
#include "common/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <string>

#include <gtest/gtest.h>

#include "common/scope_guard.h"

namespace {

// Holds jobs until the test lets them end, one permit each, and counts what it sees: how
// many run, how many ended, and how far the submitter got ahead of them.
struct Gate {
  std::mutex mu;
  std::condition_variable changed;
  int permits = 0;      // guarded by mu, like every count below
  int running = 0;
  int ended = 0;
  int submitted = 0;    // submits that returned
  int maxHeld = 0;      // the most submitted and not yet ended

  // A job's body.
  void pass() {
    std::unique_lock lock(mu);
    ++running;
    changed.notify_all();
    changed.wait(lock, [&] { return permits > 0; });
    --permits;
    --running;
    ++ended;
    changed.notify_all();
  }
  void let(int jobs) {
    std::lock_guard lock(mu);
    permits += jobs;
    changed.notify_all();
  }
  void letAll() { let(1 << 20); }
  // Called by the submitter once submit returned.
  void noteSubmitted() {
    std::lock_guard lock(mu);
    maxHeld = std::max(maxHeld, ++submitted - ended);
    changed.notify_all();
  }
  // Waits until done() holds, with mu held; false after a minute.
  bool waitUntil(const std::function<bool()>& done) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, std::chrono::minutes(1), done);
  }
};

// Jobs that do not end until let show that the submitter is held back at the bound: by the
// jobs' weight, and by the number waiting for a thread.
TEST(WorkerPool, RunsEveryJobWithinItsBound) {
  struct Case {
    const char* bound;
    size_t threads, maxHeldBytes, maxQueuedJobs, weight;
    int jobsHeld;  // what the pool takes in before a job ends
  };
  constexpr Case kCases[] = {
      {"by weight: three of 100 fill 300", 4, 300, 256, 100, 3},
      {"by waiting jobs: two running, two waiting", 2, 1 << 20, 2, 1, 4},
  };
  constexpr int kJobs = 20;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.bound);
    Gate gate;
    {
      WorkerPool pool(c.threads, c.maxHeldBytes, c.maxQueuedJobs);
      ScopeGuard endJobs([&] { gate.letAll(); });  // before the pool waits for them
      JobGroup jobs;
      std::thread submitter([&] {
        for (int i = 0; i < kJobs; i++) {
          jobs.add();
          pool.submit([&] {
            gate.pass();
            jobs.done();
          }, c.weight);
          gate.noteSubmitted();
        }
      });
      EXPECT_TRUE(gate.waitUntil([&] { return gate.submitted >= c.jobsHeld; }));
      std::function<void()> more = [] {};
      EXPECT_FALSE(pool.trySubmit(more, c.weight)) << "let in past the bound";
      gate.let(1);  // one ends, one more goes in
      EXPECT_TRUE(gate.waitUntil([&] { return gate.submitted >= c.jobsHeld + 1; }));
      gate.letAll();
      submitter.join();
      jobs.wait();
    }
    EXPECT_EQ(gate.ended, kJobs);
    EXPECT_EQ(gate.maxHeld, c.jobsHeld);
  }
}

// A job heavier than the whole bound goes in only when the pool holds nothing, and then has
// the pool to itself until it ends.
TEST(WorkerPool, HeavyJobStillRunsAlone) {
  Gate gate;
  WorkerPool pool(2, 10);
  ScopeGuard endJobs([&] { gate.letAll(); });
  auto gated = [&] { return std::function<void()>([&] { gate.pass(); }); };
  bool told = false;  // guarded by gate.mu
  WorkerPool::RoomListener listener{[&] {
    std::lock_guard lock(gate.mu);
    told = true;
    gate.changed.notify_all();
  }};
  ScopeGuard stopListening([&] { pool.stopListening(&listener); });

  auto light = gated();
  ASSERT_TRUE(pool.trySubmit(light, 1));
  ASSERT_TRUE(gate.waitUntil([&] { return gate.running == 1; }));
  auto heavy = gated();
  EXPECT_FALSE(pool.trySubmit(heavy, 1000, &listener)) << "let in beside a running job";

  gate.let(1);
  ASSERT_TRUE(gate.waitUntil([&] { return told; }));
  ASSERT_TRUE(pool.trySubmit(heavy, 1000)) << "refused by an empty pool";
  ASSERT_TRUE(gate.waitUntil([&] { return gate.running == 1; }));
  auto another = gated();
  EXPECT_FALSE(pool.trySubmit(another, 1)) << "let in beside the heavy job";
  gate.let(1);
  EXPECT_TRUE(gate.waitUntil([&] { return gate.ended == 2; }));
}

}  // namespace

namespace {

TEST(WorkerPool, JobThatThrowsLeavesItsThreadForTheNextJobs) {
  WorkerPool pool(1);
  std::atomic<int> ran{0};
  JobGroup jobs;
  jobs.add();
  pool.submit([&] {
    ScopeGuard done([&] { jobs.done(); });
    throw std::bad_alloc();
  });
  for (int i = 0; i < 10; i++) {
    jobs.add();
    pool.submit([&] {
      ran++;
      jobs.done();
    });
  }
  jobs.wait();
  EXPECT_EQ(ran, 10);
}

TEST(WorkerPool, ThreadsThatCannotStartAreNotFatal) {
  struct Case {
    const char* name;
    int threadsThatStart;
  };
  for (Case c : {Case{"none", 0}, Case{"one of four", 1}}) {
    SCOPED_TRACE(c.name);
    std::atomic<int> started{0};
    WorkerPool pool(4, 1 << 20, 256, [&](std::function<void()> body) {
      if (started >= c.threadsThatStart) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      started++;
      return std::thread(std::move(body));
    });
    std::atomic<int> ran{0}, onCaller{0};
    JobGroup jobs;
    const auto caller = std::this_thread::get_id();
    for (int i = 0; i < 20; i++) {
      jobs.add();
      pool.submit([&] {
        ran++;
        if (std::this_thread::get_id() == caller) onCaller++;
        jobs.done();
      });
    }
    jobs.wait();
    EXPECT_EQ(ran, 20);
    // With no thread at all the caller runs the jobs itself; with one, that thread does.
    EXPECT_EQ(onCaller, c.threadsThatStart == 0 ? 20 : 0);
  }
}

// A running job still holds its weight: the pool refuses more until it ends, and then tells
// the refused submitter.
TEST(WorkerPool, TrySubmitIsRefusedWhileRunningJobsHoldTheBoundAndToldOfRoom) {
  WorkerPool pool(2, 100);
  std::mutex mu;
  std::condition_variable cv;
  bool running = false, release = false, told = false;
  JobGroup jobs;
  jobs.add();
  pool.submit([&] {
    std::unique_lock lock(mu);
    running = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    lock.unlock();
    jobs.done();
  }, 100);
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return running; });
  }
  WorkerPool::RoomListener listener{[&] {
    std::lock_guard lock(mu);
    told = true;
    cv.notify_all();
  }};
  bool ran = false;
  std::function<void()> job = [&] {
    ran = true;
    jobs.done();
  };
  EXPECT_FALSE(pool.trySubmit(job, 10, &listener));
  ASSERT_TRUE(job) << "a refused job is left to the caller";
  {
    std::unique_lock lock(mu);
    release = true;
    cv.notify_all();
    cv.wait(lock, [&] { return told; });
  }
  jobs.add();
  EXPECT_TRUE(pool.trySubmit(job, 10, &listener));
  jobs.wait();
  pool.stopListening(&listener);
  EXPECT_TRUE(ran);
}

// What a job leaves behind counts like a running job's weight until it is given back, which
// tells a refused submitter as a job's end would.
TEST(WorkerPool, KeptWeightHoldsTheBoundUntilGivenBack) {
  WorkerPool pool(2, 100);
  std::atomic<bool> told = false;
  WorkerPool::RoomListener listener{[&] { told = true; }};
  JobGroup jobs;
  std::function<void()> job = [&] { jobs.done(); };
  pool.keep(95);
  EXPECT_FALSE(pool.trySubmit(job, 10, &listener));
  EXPECT_FALSE(told);
  pool.giveBack(95);
  EXPECT_TRUE(told);
  jobs.add();
  EXPECT_TRUE(pool.trySubmit(job, 10, &listener));
  jobs.wait();
  pool.stopListening(&listener);
}

}  // namespace
