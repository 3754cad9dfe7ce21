// The run's progress for the status line on a terminal: a board that list tasks, their fetch
// loops and page savers update (how far each list has been read, lists done, requests in
// flight, body bytes received, pages saved, lists being archived), a history that turns the
// board's totals into rates over the last few seconds and an estimate of the time left, and a
// drawer thread that shows both with the run counters a few times a second. Any thread may
// update the board; the driver owns the board and the drawer, and the drawer's thread alone
// uses its history.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "run/run_counters.h"
#include "run/stop_flag.h"

using ProgressClock = std::chrono::steady_clock;

// The board and the counters at one moment.
struct ProgressSnapshot {
  size_t listsDone = 0;
  size_t listsTotal = 0;
  uint64_t pages = 0;                  // saved to their files
  uint64_t errors = 0;
  uint64_t timeouts = 0;
  uint64_t bytesReceived = 0;          // response bodies as they arrived, before decoding
  uint64_t requestsInFlight = 0;       // lines taken whose request has not ended
  uint64_t requestsEnded = 0;
  uint64_t listBytesRead = 0;          // of listBytesTotal; a list that has ended counts whole
  uint64_t listBytesTotal = 0;         // the list files' sizes when the run began
  bool listSizesKnown = true;          // false once a list has grown while read
  std::vector<std::string> archiving;  // list names, in the order their archiving began
};

// What the history makes of the snapshots.
struct ProgressRates {
  double pagesPerSecond = 0;
  double bytesPerSecond = 0;
  std::optional<double> secondsLeft;  // none when there is no sound estimate
  // How long nothing has arrived while requests are in flight, once it is kWaitingAfter.
  std::optional<double> secondsWaiting;
};

// The status line's fields, most telling first, so that a narrow terminal drops the least:
// "lists 1/3", "37% read" (while the lists' sizes are known and not all zero), "4m12s left"
// (with an estimate) or "8 waiting 12s" (requests in flight, nothing arrived for 12 s),
// "120 pages", "48 pages/s", "3.1 MiB/s", "2 errors", "0 timeouts", "archiving a.txt, b.txt"
// (only while some list is being archived). A count of one is singular: "1 page".
std::vector<std::string> formatProgress(const ProgressSnapshot& s, const ProgressRates& r);

// Rates over the last kRateWindow and the time left, from snapshots taken at any pace. Holds a
// fixed number of samples whatever the run's length.
class ProgressHistory {
 public:
  static constexpr std::chrono::seconds kRateWindow{5};
  // The time left is the bytes of the lists still to read at the pace they were read over the
  // last kEstimateWindow (since the start while the run is younger), once kEstimateAfter has
  // passed. There is none while the lists' sizes are not known, once every list is read, when
  // nothing was read over the window, past kLongestEstimate, or while waiting (below).
  static constexpr std::chrono::seconds kEstimateWindow{30};
  static constexpr std::chrono::seconds kEstimateAfter{5};
  static constexpr std::chrono::hours kLongestEstimate{100 * 24};
  // Requests in flight with no body bytes and no request ending for this long are waiting:
  // the time since then is shown instead of an estimate that would grow with the clock.
  static constexpr std::chrono::seconds kWaitingAfter{5};

  // The run began at start with every total at zero.
  explicit ProgressHistory(ProgressClock::time_point start);

  // Records s as the totals at now (never earlier than the previous call) and gives the rates
  // from the newest sample at least a window old (the run's start until there is one).
  ProgressRates add(ProgressClock::time_point now, const ProgressSnapshot& s);

 private:
  struct Sample {
    ProgressClock::time_point at;
    uint64_t pages = 0;
    uint64_t bytes = 0;
    uint64_t listBytes = 0;
  };
  // Samples are kept at least kSpacing apart, enough of them to reach back over both windows.
  static constexpr std::chrono::milliseconds kSpacing{500};
  static constexpr size_t kSamples = std::max(kRateWindow, kEstimateWindow) / kSpacing + 2;

  const Sample& sampleBefore(ProgressClock::time_point limit) const;
  std::optional<double> secondsLeft(ProgressClock::time_point now, const ProgressSnapshot& s) const;

  const ProgressClock::time_point start_;
  // The last time something arrived, and the totals then; while no request is in flight it
  // is the latest call, so waiting counts from when requests were in flight again.
  ProgressClock::time_point lastArrival_;
  uint64_t arrivedBytes_ = 0, endedRequests_ = 0;
  std::array<Sample, kSamples> ring_;
  size_t newest_ = 0;  // index of the newest sample in ring_
  size_t count_ = 1;   // samples held, the start's included
};

class ProgressBoard {
 public:
  // Shows fname as archiving from construction to destruction.
  class ArchivingMark {
   public:
    ArchivingMark(ProgressBoard& board, std::string fname);
    ~ArchivingMark();
    ArchivingMark(const ArchivingMark&) = delete;
    ArchivingMark& operator=(const ArchivingMark&) = delete;

   private:
    ProgressBoard& board_;
    std::string fname_;
  };

  // One list from the start of its task to its end: how far its file has been read. Made by
  // the list's task and used on its thread only.
  class ListReading {
   public:
    ListReading(ProgressBoard& board, uint64_t size) : board_(board), size_(size) {}
    // Counts the list as done and its whole size as read, however far reading came.
    ~ListReading();
    ListReading(const ListReading&) = delete;
    ListReading& operator=(const ListReading&) = delete;

    // The list's lines have been taken up to offset bytes into its file. Past its size the
    // list has grown, and the lists' sizes are not known for the rest of the run.
    void readUpTo(uint64_t offset);

   private:
    ProgressBoard& board_;
    const uint64_t size_;
    uint64_t counted_ = 0;  // of size_, added to the board
  };

  // listBytesTotal: the sizes of the run's list files when it began.
  explicit ProgressBoard(size_t listsTotal, uint64_t listBytesTotal = 0)
      : listsTotal_(listsTotal), listBytesTotal_(listBytesTotal) {}

  // size: the list file's size when the run began.
  [[nodiscard]] ListReading startList(uint64_t size) { return ListReading(*this, size); }
  void countBytesReceived(size_t n) { bytesReceived_.fetch_add(n, std::memory_order_relaxed); }
  // A line's request begins, and ends however it ends (answered, failed, timed out, dropped).
  void countRequestStarted() { requestsInFlight_.fetch_add(1, std::memory_order_relaxed); }
  void countRequestEnded() {
    requestsInFlight_.fetch_sub(1, std::memory_order_relaxed);
    requestsEnded_.fetch_add(1, std::memory_order_relaxed);
  }
  // A page's file is written and closed.
  void countPageSaved() { pagesSaved_.fetch_add(1, std::memory_order_relaxed); }
  [[nodiscard]] ArchivingMark markArchiving(std::string fname) { return ArchivingMark(*this, std::move(fname)); }

  ProgressSnapshot snapshot(const RunCounters& counters) const;

 private:
  const size_t listsTotal_;
  const uint64_t listBytesTotal_;
  std::atomic<size_t> listsDone_{0};
  std::atomic<uint64_t> listBytesRead_{0};
  std::atomic<bool> listSizesKnown_{true};
  std::atomic<uint64_t> bytesReceived_{0};
  // Each request's start comes before its end on one thread, so this never goes below zero.
  std::atomic<uint64_t> requestsInFlight_{0};
  std::atomic<uint64_t> requestsEnded_{0};
  std::atomic<uint64_t> pagesSaved_{0};
  mutable std::mutex mu_;
  std::vector<std::string> archiving_;  // guarded by mu_
};

// Draws the board on the status line from construction until stop(), on a thread of its own,
// then clears the line for good. Does nothing at all unless standard error is a terminal and
// standard output keeps off it (terminalWantsStatusLine), nor when its thread cannot be
// started. Once stop is requested the line is cleared at the next turn and not drawn again, so
// an interrupted run leaves a clean terminal. board, counters and stop must outlive the drawer.
class ProgressDrawer {
 public:
  static constexpr std::chrono::milliseconds kInterval{250};

  ProgressDrawer(const ProgressBoard& board, const RunCounters& counters, const StopFlag& stop,
                 ProgressClock::time_point start);
  ~ProgressDrawer() { stop(); }
  ProgressDrawer(const ProgressDrawer&) = delete;
  ProgressDrawer& operator=(const ProgressDrawer&) = delete;

  // Wakes the thread, joins it and clears the line; a second call does nothing.
  void stop();

 private:
  void run();

  const ProgressBoard& board_;
  const RunCounters& counters_;
  const StopFlag& stop_;
  ProgressHistory history_;  // the drawer's thread only
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mu_
  std::thread thread_;
};
