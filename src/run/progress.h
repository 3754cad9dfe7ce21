// The run's progress for the status line on a terminal: a board that list tasks update (lists
// done, lists being archived) and a drawer thread that shows it with the run counters a few
// times a second. Any thread may update the board; the driver owns the board and the drawer.
#pragma once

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

// What one status line shows.
struct ProgressSnapshot {
  size_t listsDone = 0;
  size_t listsTotal = 0;
  uint64_t pages = 0;
  uint64_t errors = 0;
  uint64_t timeouts = 0;
  double seconds = 0;                  // since the run began
  std::vector<std::string> archiving;  // list names, in the order their archiving began
};

// "lists 1/3 | 120 pages | 2 errors | 0 timeouts | 48 pages/s | archiving a.txt, b.txt";
// the archiving part only while some list is being archived.
std::string formatProgress(const ProgressSnapshot& s);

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
  [[nodiscard]] ArchivingMark markArchiving(std::string fname) { return ArchivingMark(*this, std::move(fname)); }

  ProgressSnapshot snapshot(const RunCounters& counters, std::chrono::steady_clock::time_point start) const;

 private:
  const size_t listsTotal_;
  std::atomic<size_t> listsDone_{0};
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
                 std::chrono::steady_clock::time_point start);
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
  const std::chrono::steady_clock::time_point start_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mu_
  std::thread thread_;
};
