// The worker pool runs every job, holds submitters back at its bound, survives failing jobs and
// threads, and removes a directory's files on its threads.
#include "common/worker_pool.h"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <string>

#include <gtest/gtest.h>

#include "common/scope_guard.h"
#include "support/temp_dir.h"

namespace {

TEST(WorkerPool, RunsEveryJobWithinItsBound) {
  std::atomic<int> ran{0};
  std::atomic<int> queuedMax{0};
  std::atomic<int> submitted{0};
  {
    WorkerPool pool(3, 1000, 4);
    JobGroup jobs;
    for (int i = 0; i < 500; i++) {
      jobs.add();
      submitted++;
      // Jobs waiting plus running never exceed the bound of 4 plus the 3 threads.
      int inFlight = submitted - ran;
      if (inFlight > queuedMax) queuedMax = inFlight;
      pool.submit([&] {
        ran++;
        jobs.done();
      }, 100);
    }
    jobs.wait();
  }
  EXPECT_EQ(ran, 500);
  EXPECT_LE(queuedMax, 4 + 3 + 1);
}

TEST(WorkerPool, HeavyJobStillRunsAlone) {
  WorkerPool pool(1, 10);
  std::atomic<bool> ran{false};
  JobGroup jobs;
  jobs.add();
  pool.submit([&] {
    ran = true;
    jobs.done();
  }, 1000);
  jobs.wait();
  EXPECT_TRUE(ran);
}

TEST(RemoveTreeWith, RemovesFilesAndSubdirectories) {
  TempDir dir;
  std::string root = dir.file("list");
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  for (int i = 1; i <= 2000; i++) writeFile(root + "/" + std::to_string(i) + ".html", "x");
  ASSERT_EQ(mkdir((root + "/sub").c_str(), 0755), 0);
  writeFile(root + "/sub/inner", "y");
  WorkerPool pool(4);
  EXPECT_FALSE(removeTreeWith(pool, root));
  EXPECT_FALSE(fileExists(root));
}

TEST(RemoveTreeWith, NumberedNamesFirstThenTheRest) {
  TempDir dir;
  std::string root = dir.file("list");
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  // Numbers with gaps, one past the count, one a directory, and other names beside them.
  for (int i = 1; i <= 1500; i++) {
    if (i % 7 != 0) writeFile(root + "/" + std::to_string(i) + ".html", "x");
  }
  writeFile(root + "/1501.html", "x");
  ASSERT_EQ(mkdir((root + "/700.html").c_str(), 0755), 0);
  writeFile(root + "/700.html/inner", "y");
  writeFile(root + "/index.txt", "1 http://a/\n");
  WorkerPool pool(4);
  EXPECT_FALSE(removeTreeWith(pool, root, {1500, ".html"}));
  EXPECT_FALSE(fileExists(root));
}

TEST(RemoveTreeWith, ReportsWhatCouldNotBeRemoved) {
  WorkerPool pool(2);
  auto err = removeTreeWith(pool, "/nonexistent-dir-of-pagetrove");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "lstat /nonexistent-dir-of-pagetrove: No such file or directory");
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

}  // namespace
