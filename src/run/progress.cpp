#include "run/progress.h"

#include <algorithm>
#include <cstdio>

#include "common/status_line.h"

std::string formatProgress(const ProgressSnapshot& s) {
  double rate = s.seconds > 0 ? static_cast<double>(s.pages) / s.seconds : 0;
  char rateText[32];
  // A slow run still shows movement: one decimal below ten pages a second.
  std::snprintf(rateText, sizeof rateText, rate < 10 ? "%.1f" : "%.0f", rate);
  std::string text = "lists " + std::to_string(s.listsDone) + "/" + std::to_string(s.listsTotal) + " | " +
                     std::to_string(s.pages) + " pages | " + std::to_string(s.errors) + " errors | " +
                     std::to_string(s.timeouts) + " timeouts | " + rateText + " pages/s";
  for (size_t i = 0; i < s.archiving.size(); ++i) text += (i == 0 ? " | archiving " : ", ") + s.archiving[i];
  return text;
}

ProgressBoard::ArchivingMark::ArchivingMark(ProgressBoard& board, std::string fname)
    : board_(board), fname_(std::move(fname)) {
  std::lock_guard lock(board_.mu_);
  board_.archiving_.push_back(fname_);
}

ProgressBoard::ArchivingMark::~ArchivingMark() {
  std::lock_guard lock(board_.mu_);
  auto& names = board_.archiving_;
  if (auto it = std::find(names.begin(), names.end(), fname_); it != names.end()) names.erase(it);
}

ProgressSnapshot ProgressBoard::snapshot(const RunCounters& counters, std::chrono::steady_clock::time_point start) const {
  ProgressSnapshot s;
  s.listsDone = listsDone_.load(std::memory_order_relaxed);
  s.listsTotal = listsTotal_;
  s.pages = counters.total.load(std::memory_order_relaxed);
  s.errors = counters.totalErrs.load(std::memory_order_relaxed);
  s.timeouts = counters.timeouts.load(std::memory_order_relaxed);
  s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::lock_guard lock(mu_);
  s.archiving = archiving_;
  return s;
}

ProgressDrawer::ProgressDrawer(const ProgressBoard& board, const RunCounters& counters, const StopFlag& stop,
                               std::chrono::steady_clock::time_point start)
    : board_(board), counters_(counters), stop_(stop), start_(start) {
  if (startStatusLine()) thread_ = std::thread([this] { run(); });
}

void ProgressDrawer::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void ProgressDrawer::run() {
  // Each turn: sleep until the next turn or until stop() wakes us, leave for good if the run
  // is being interrupted, else draw the board. Sleeping first keeps a run that ends at once
  // from flashing a line. The lock is not held while drawing: a terminal that blocks writes
  // must not block stop() as well.
  std::unique_lock lock(mu_);
  while (!wake_.wait_for(lock, kInterval, [this] { return stopping_; }) && !stop_.requested()) {
    lock.unlock();
    drawStatusLine(formatProgress(board_.snapshot(counters_, start_)));
    lock.lock();
  }
  lock.unlock();
  stopStatusLine();
}
