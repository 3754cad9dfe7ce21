// The run's progress for the status line on a terminal: a board that list tasks and their fetch
// loops update (lists done, body bytes received, lists being archived), a history that turns
// the board's totals into rates over the last few seconds, and a drawer thread that shows both
// with the run counters a few times a second. Any thread may update the board; the driver owns
// the board and the drawer, and the drawer's thread alone uses its history.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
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
  uint64_t pages = 0;
  uint64_t errors = 0;
  uint64_t timeouts = 0;
  uint64_t bytesReceived = 0;          // response bodies as they arrived, before decoding
  std::vector<std::string> archiving;  // list names, in the order their archiving began
};

// What the history makes of the snapshots.
struct ProgressRates {
  double pagesPerSecond = 0;
  double bytesPerSecond = 0;
};

// The status line's fields, most telling first, so that a narrow terminal drops the least:
// "lists 1/3", "120 pages", "48 pages/s", "3.1 MiB/s", "2 errors", "0 timeouts",
// "archiving a.txt, b.txt" (only while some list is being archived).
std::vector<std::string> formatProgress(const ProgressSnapshot& s, const ProgressRates& r);

// Rates over the last kRateWindow, from snapshots taken at any pace. Holds a fixed number of
// samples whatever the run's length.
class ProgressHistory {
 public:
  static constexpr std::chrono::seconds kRateWindow{5};

  // The run began at start with every total at zero.
  explicit ProgressHistory(ProgressClock::time_point start);

  // Records s as the totals at now (never earlier than the previous call) and gives the rates
  // from the newest sample at least kRateWindow old (the run's start until there is one).
  ProgressRates add(ProgressClock::time_point now, const ProgressSnapshot& s);

 private:
  struct Sample {
    ProgressClock::time_point at;
    uint64_t pages = 0;
    uint64_t bytes = 0;
  };
  // Samples are kept at least kSpacing apart, enough of them to reach back over the window.
  static constexpr std::chrono::milliseconds kSpacing{500};
  static constexpr size_t kSamples = kRateWindow / kSpacing + 2;

  const Sample& sampleBefore(ProgressClock::time_point limit) const;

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

  explicit ProgressBoard(size_t listsTotal) : listsTotal_(listsTotal) {}

  void countListDone() { listsDone_.fetch_add(1, std::memory_order_relaxed); }
  void countBytesReceived(size_t n) { bytesReceived_.fetch_add(n, std::memory_order_relaxed); }
  [[nodiscard]] ArchivingMark markArchiving(std::string fname) { return ArchivingMark(*this, std::move(fname)); }

  ProgressSnapshot snapshot(const RunCounters& counters) const;

 private:
  const size_t listsTotal_;
  std::atomic<size_t> listsDone_{0};
  std::atomic<uint64_t> bytesReceived_{0};
  mutable std::mutex mu_;
  std::vector<std::string> archiving_;  // guarded by mu_
};

// Draws the board on the status line from construction until stop(), on a thread of its own,
// then clears the line for good. Does nothing at all unless standard error is a terminal
// (terminalWantsStatusLine). Once stop is requested the line is cleared at the next turn and
// not drawn again, so an interrupted run leaves a clean terminal. board, counters and stop
// must outlive the drawer.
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
