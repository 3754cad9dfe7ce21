// Saves a list's finished pages off the fetch loop, on the run's worker pool: a job writes the
// page file (when the loop has not), appends its index line and compresses the page into the
// list's spool, so that the archive can be laid out as soon as the last page is in. Small pages
// go several to a job; a page file is compressed in pieces by as many workers as the pool has
// free, each job holding a piece at a time. Index lines
// and the pages' log entries come out in the order the pages were handed over, whichever worker
// finishes first. A page that is not stored whole gets one counted entry "GET <line>: <reason>"
// for the first thing that went wrong (the body's fault, the write, the close, the index line,
// a job that failed); a page file that cannot be made is logged and counted as
// "GET <line>: <the open's error>", and has no index line. One PageSaver per list, fed by the
// list's thread; the jobs run on the pool's threads.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "archiving/entry_spool.h"
#include "common/file.h"
#include "common/worker_pool.h"
#include "run/run_env.h"

struct FinishedPage {
  uint64_t number = 0;
  std::string path;        // "<list dir>/<n>.html"
  std::string maskedLine;  // the list line, password masked, for the index and the log
  std::string body;        // the whole body, unless bodyInFile
  bool bodyInFile = false; // the loop wrote the body to the page file and closed it
  std::string fault;       // why the body is not whole, or empty: logged with the line
};

// What a page leaves for the index and the log once its file is written.
struct PageOutcome {
  std::string indexLine;  // empty when the page file could not be made
  std::string logEntry;   // empty when nothing went wrong; otherwise logged and counted
};

// Writes the outcomes of a list's pages in the order they were handed over (0, 1, 2, ...),
// whatever order they arrive in: each one that arrives is held until every one before it is in,
// then the index lines of the run of outcomes now in order go out in one write, followed by
// their log entries. A failed index write becomes the log entry of each of those pages that had
// none. An outcome held for an earlier one outlives the job that made it, so it is kept in the
// pool's weight until it goes out. Any thread.
class OutcomeOrder {
 public:
  // index (at indexPath) must stay open while outcomes arrive; pool outlives the order.
  OutcomeOrder(Reporter reporter, Fd& index, std::string indexPath, WorkerPool& pool);
  // Gives the pool back the weight of the outcomes still held.
  ~OutcomeOrder();
  OutcomeOrder(const OutcomeOrder&) = delete;
  OutcomeOrder& operator=(const OutcomeOrder&) = delete;

  // What an outcome holds from its making until it is written out, with the copies writing it
  // makes: indexLineBytes and logEntryBytes are the sizes of its two texts.
  static size_t weightOf(size_t indexLineBytes, size_t logEntryBytes);

  // REQUIRES: each seq at most once.
  void publish(uint64_t seq, PageOutcome outcome);
  // The outcomes of hand-overs firstSeq, firstSeq + 1, ... at once, under one lock. The
  // outcomes are moved from.
  void publish(uint64_t firstSeq, std::span<PageOutcome> outcomes);
  // Writes the outcomes still held for a sequence number that never came, in order; only after
  // every publish has returned.
  void flushHeld();

 private:
  void writeOut(std::vector<PageOutcome>& ready);  // REQUIRES: mu_ held

  struct Held {
    PageOutcome outcome;
    size_t weight = 0;  // kept in the pool while it is held
  };

  Reporter reporter_;
  Fd& index_;
  const std::string indexPath_;
  WorkerPool& pool_;
  std::mutex mu_;
  std::map<uint64_t, Held> held_;  // arrived out of order; guarded by mu_
  uint64_t next_ = 0;              // guarded by mu_
};

class PageSaver {
 public:
  // index (at indexPath) stays open until wait() has returned. The spool's scratch files go
  // beside archive, the list's archive to be; when they cannot be made, pages are still saved
  // and indexed, and spool() is null. Index lines name a page "<indexDir>/<n>.html", whatever
  // directory its file is in; an empty indexDir gives the page file's own path.
  PageSaver(WorkerPool& pool, RunEnv& env, Fd& index, std::string indexPath, const std::string& archive,
            std::string indexDir = {});
  // Waits for the jobs still running.
  ~PageSaver();

  // Hands the first of pages (oldest first) to a worker without waiting, several small ones to
  // one job, and returns how many it took from the front; 0 when the pool is full, and
  // listener (if any) is then told when there may be room.
  size_t trySave(std::deque<FinishedPage>& pages, WorkerPool::RoomListener* listener);
  // The same, waiting while the pool is full.
  void save(FinishedPage page);
  // Waits until every page handed over has been saved.
  void wait();

  // After wait(): the spool holding every page file's entry, or null when it could not be made
  // or failed; then the directory has to be archived from its files.
  EntrySpool* spool();

 private:
  // A job saving pages in order, the first of them hand-over firstSeq.
  std::function<void()> jobFor(std::shared_ptr<std::vector<FinishedPage>> pages, uint64_t firstSeq);
  // What saving a page holds: until its job ends (its texts and body, and the index line and
  // log entry it makes), and on top of that while it is compressed, one page of a job at a time.
  struct PageWeight {
    size_t held = 0;
    size_t work = 0;
  };
  PageWeight weightOf(const FinishedPage& page) const;
  std::string indexLineOf(const FinishedPage& page) const;
  // How far saving a page got, for a failure that cuts it short.
  struct SaveProgress {
    bool fileClosed = false;  // the page file is made and closed, so it can be indexed
    bool fromBody = false;    // the file was written whole: the archive can take the body
    bool toSpool = false;     // its outcome is the page's own: it is compressed next
    std::string openError;    // the page file could not be made
    std::string failure;      // what cut writing the file short, when it threw
  };
  // The most pages one job saves.
  static constexpr size_t kBatchPages = 32;
  // Writes the page files of pages the loop has not written, one after another; a failure of
  // any kind is noted in the page's progress.
  void writeFiles(std::vector<FinishedPage>& pages, std::array<SaveProgress, kBatchPages>& progress);
  // Publishes the outcomes of pages, hand-overs firstSeq on, together: each page's own, or the
  // failure that cut it short.
  void publishOutcomes(std::vector<FinishedPage>& pages, uint64_t firstSeq,
                       std::array<SaveProgress, kBatchPages>& progress);
  PageOutcome outcomeOf(const FinishedPage& page, SaveProgress& progress);
  // Compresses the pages that are to go into the spool, small ones together.
  void compressAll(std::vector<FinishedPage>& pages, std::array<SaveProgress, kBatchPages>& progress);
  // Compresses the page into the spool; a failure leaves the spool to the archiver.
  void compress(FinishedPage& page, bool fromBody);
  // Compresses the page from its body, or with fromBody false from its file.
  void saveToSpool(FinishedPage& page, bool fromBody);
  struct PiecedFile;
  // Compresses the page's file, unless it is longer than maxSize.
  void saveFileToSpool(const FinishedPage& page, uint64_t maxSize);
  void compressPieces(PiecedFile& f);
  void abandonSpool();

  WorkerPool& pool_;
  ProgressBoard& board_;  // told of each page saved
  OutcomeOrder order_;
  const std::string indexDir_;
  std::unique_ptr<EntrySpool> spool_;
  uint64_t nextSeq_ = 0;  // the list thread's
  // Held while a job makes its page files: creating files in one directory takes the
  // directory's lock in the kernel, where waiters spin, and a lock passed from thread to thread
  // for each file costs more than the file.
  std::mutex createMu_;
  std::mutex mu_;
  bool spoolFailed_ = false;  // guarded by mu_
  JobGroup jobs_;             // last member: destroyed first, so it waits for the jobs
};
