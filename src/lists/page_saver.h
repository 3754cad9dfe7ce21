// Saves a list's finished pages off the fetch loop, on the run's worker pool: each job writes the
// page file (when the loop has not), appends its index line and compresses the page into the
// list's spool, so that the archive can be laid out as soon as the last page is in. Index lines
// and the pages' log entries come out in the order the pages were handed over, whichever worker
// finishes first. A page that is not stored whole gets one counted entry "GET <line>: <reason>"
// for the first thing that went wrong (the body's fault, the write, the close, the index line);
// a page file that cannot be made is logged and counted with the open's error, and has no index
// line. One PageSaver per list, fed by the list's thread; the jobs run on the pool's threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "archiving/entry_spool.h"
#include "common/file.h"
#include "common/worker_pool.h"
#include "run/run_env.h"

struct FinishedPage {
  uint64_t number = 0;
  std::string path;        // "<list dir>/<n>.html"
  std::string maskedLine;  // the list line, password masked, for the index and the log
  std::string body;        // the whole body, when inFile is false
  bool inFile = false;     // the loop wrote the page file itself and closed it
  std::string fault;       // why the body is not whole, or empty: logged with the line
};

class PageSaver {
 public:
  // index (at indexPath) stays open until wait() has returned. The spool's scratch files go in
  // scratchDir; when they cannot be made, pages are still saved and indexed, and spool() is
  // null. Index lines name a page "<indexDir>/<n>.html", whatever directory its file is in;
  // an empty indexDir gives the page file's own path.
  PageSaver(WorkerPool& pool, RunEnv& env, Fd& index, std::string indexPath, const std::string& scratchDir,
            std::string indexDir = {});
  // Waits for the jobs still running.
  ~PageSaver();

  // Hands the page to a worker; may wait while the pool is full.
  void save(FinishedPage page);
  // Waits until every page given has been saved.
  void wait();

  // After wait(): the spool holding every page file's entry, or null when it could not be made
  // or failed; then the directory has to be archived from its files.
  EntrySpool* spool();

 private:
  // What a page leaves for the index and the log once its file is written.
  struct Outcome {
    std::string indexLine;  // empty when the page file could not be made
    std::string logEntry;   // empty when nothing went wrong
    bool countError = false;
  };

  void run(FinishedPage& page, uint64_t seq);
  void publish(uint64_t seq, Outcome outcome);
  void saveToSpool(const FinishedPage& page);
  void abandonSpool();

  WorkerPool& pool_;
  RunEnv& env_;
  Fd& index_;
  const std::string indexPath_;
  const std::string indexDir_;
  std::unique_ptr<EntrySpool> spool_;
  uint64_t nextSeq_ = 0;  // the list thread's
  std::mutex orderMu_;
  std::map<uint64_t, Outcome> waiting_;  // finished out of order; guarded by orderMu_
  uint64_t nextToPublish_ = 0;           // guarded by orderMu_
  std::mutex createMu_;
  std::mutex mu_;
  bool spoolFailed_ = false;  // guarded by mu_
  JobGroup jobs_;             // last member: destroyed first, so it waits for the jobs
};
