#include "run/progress.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <system_error>

#include "run/duration.h"
#include "run/status_line.h"

namespace {

// A slow run still shows movement: one decimal below ten.
std::string rateText(double rate) {
  char text[32];
  // The format is chosen before rounding, so 9.96 prints as "10.0" while 10.4 prints as "10".
  std::snprintf(text, sizeof text, rate < 10 ? "%.1f" : "%.0f", rate);
  return text;
}

std::string bytesRateText(double bytesPerSecond) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  size_t unit = 0;
  // The bound on unit keeps the index inside kUnits, so huge rates stay in TiB. 3250586 is divided
  // twice, giving about 3.1 and "3.1 MiB/s".
  while (bytesPerSecond >= 1024 && unit + 1 < std::size(kUnits)) {
    bytesPerSecond /= 1024;
    ++unit;
  }
  std::string number = unit == 0 ? std::to_string(static_cast<uint64_t>(bytesPerSecond)) : rateText(bytesPerSecond);
  return number + " " + kUnits[unit] + "/s";
}

// "1 page", "3 pages".
std::string countOf(uint64_t n, const char* singular) {
  return std::to_string(n) + " " + singular + (n == 1 ? "" : "s");
}

double perSecond(uint64_t amount, ProgressClock::duration over) {
  double seconds = std::chrono::duration<double>(over).count();
  // A first call made at the very start has no elapsed time; it gives 0 instead of dividing by
  // zero.
  return seconds > 0 ? static_cast<double>(amount) / seconds : 0;
}

}  // namespace

std::vector<std::string> formatProgress(const ProgressSnapshot& s, const ProgressRates& r) {
  std::vector<std::string> fields;
  fields.push_back("lists " + std::to_string(s.listsDone) + "/" + std::to_string(s.listsTotal));
  if (s.listSizesKnown && s.listBytesTotal > 0) {
    // Rounded down, so that 100% means every list is read.
    fields.push_back(std::to_string(std::min(s.listBytesRead, s.listBytesTotal) * 100 / s.listBytesTotal) + "% read");
  }
  if (r.secondsWaiting) {
    auto waiting = std::chrono::floor<std::chrono::seconds>(std::chrono::duration<double>(*r.secondsWaiting));
    fields.push_back(std::to_string(s.requestsInFlight) + " waiting " + formatDuration(waiting));
  } else if (r.secondsLeft) {
    auto left = std::chrono::ceil<std::chrono::seconds>(std::chrono::duration<double>(*r.secondsLeft));
    fields.push_back(formatDuration(left) + " left");
  }
  fields.push_back(countOf(s.pages, "page"));
  fields.push_back(rateText(r.pagesPerSecond) + " pages/s");
  fields.push_back(bytesRateText(r.bytesPerSecond));
  fields.push_back(countOf(s.errors, "error"));
  fields.push_back(countOf(s.timeouts, "timeout"));
  if (!s.archiving.empty()) {
    std::string archiving = "archiving ";
    for (size_t i = 0; i < s.archiving.size(); ++i) archiving += (i == 0 ? "" : ", ") + s.archiving[i];
    fields.push_back(std::move(archiving));
  }
  return fields;
}

ProgressHistory::ProgressHistory(ProgressClock::time_point start) : start_(start), lastArrival_(start) {
  ring_[0].at = start;
}

ProgressRates ProgressHistory::add(ProgressClock::time_point now, const ProgressSnapshot& s) {
  const Sample& then = sampleBefore(now - kRateWindow);
  ProgressRates rates;
  rates.pagesPerSecond = perSecond(s.pages - then.pages, now - then.at);
  rates.bytesPerSecond = perSecond(s.bytesReceived - then.bytes, now - then.at);
  if (s.requestsInFlight == 0 || s.bytesReceived != arrivedBytes_ || s.requestsEnded != endedRequests_) {
    lastArrival_ = now;
    arrivedBytes_ = s.bytesReceived;
    endedRequests_ = s.requestsEnded;
  }
  if (now - lastArrival_ >= kWaitingAfter) {
    rates.secondsWaiting = std::chrono::duration<double>(now - lastArrival_).count();
  } else {
    rates.secondsLeft = secondsLeft(now, s);
  }
  if (now - ring_[newest_].at >= kSpacing) {
    newest_ = (newest_ + 1) % kSamples;
    ring_[newest_] = Sample{now, s.pages, s.bytesReceived, s.listBytesRead};
    count_ = std::min(count_ + 1, kSamples);
  }
  return rates;
}

const ProgressHistory::Sample& ProgressHistory::sampleBefore(ProgressClock::time_point limit) const {
  size_t at = newest_;
  // Steps back from the newest sample, wrapping from slot 0 to slot 61, until one is old enough.
  // The count_ bound stops it at the oldest sample held, so a young run is measured from its
  // start.
  for (size_t i = 1; i < count_ && ring_[at].at > limit; ++i) at = (at + kSamples - 1) % kSamples;
  return ring_[at];
}

std::optional<double> ProgressHistory::secondsLeft(ProgressClock::time_point now, const ProgressSnapshot& s) const {
  if (now - start_ < kEstimateAfter || !s.listSizesKnown || s.listBytesRead >= s.listBytesTotal) return std::nullopt;
  const Sample& then = sampleBefore(now - kEstimateWindow);
  // With 60 of 100 MB read, 30 of them over the last 30 seconds, the pace is 1 MB/s and 40 seconds
  // are left.
  double pace = perSecond(s.listBytesRead - then.listBytes, now - then.at);
  if (pace <= 0) return std::nullopt;
  double left = static_cast<double>(s.listBytesTotal - s.listBytesRead) / pace;
  if (left > std::chrono::duration<double>(kLongestEstimate).count()) return std::nullopt;
  return left;
}

// Adds what readUpTo has not yet counted, so each list contributes exactly its starting size: with
// 40 of 100 bytes counted, 60 are added here.
ProgressBoard::ListReading::~ListReading() {
  board_.listBytesRead_.fetch_add(size_ - counted_, std::memory_order_relaxed);
  board_.listsDone_.fetch_add(1, std::memory_order_relaxed);
}

void ProgressBoard::ListReading::readUpTo(uint64_t offset) {
  if (offset > size_) board_.listSizesKnown_.store(false, std::memory_order_relaxed);
  // Only progress beyond counted_ is added, so a repeated or smaller offset changes nothing. For a
  // size of 100, offsets 40, 70 and 120 add 40, 30 and 30, and the last also marks the sizes as
  // unknown.
  uint64_t counted = std::min(offset, size_);
  if (counted <= counted_) return;
  board_.listBytesRead_.fetch_add(counted - counted_, std::memory_order_relaxed);
  counted_ = counted;
}

ProgressBoard::ArchivingMark::ArchivingMark(ProgressBoard& board, std::string fname)
    : board_(board), fname_(std::move(fname)) {
  std::lock_guard lock(board_.mu_);
  board_.archiving_.push_back(fname_);
}

ProgressBoard::ArchivingMark::~ArchivingMark() {
  std::lock_guard lock(board_.mu_);
  auto& names = board_.archiving_;
  // Erases a single match, so if two marks carry the same name, the other one stays shown.
  if (auto it = std::find(names.begin(), names.end(), fname_); it != names.end()) names.erase(it);
}

ProgressSnapshot ProgressBoard::snapshot(const RunCounters& counters) const {
  ProgressSnapshot s;
  s.listsDone = listsDone_.load(std::memory_order_relaxed);
  s.listsTotal = listsTotal_;
  s.pages = pagesSaved_.load(std::memory_order_relaxed);
  s.errors = counters.totalErrs.load(std::memory_order_relaxed);
  s.timeouts = counters.timeouts.load(std::memory_order_relaxed);
  s.bytesReceived = bytesReceived_.load(std::memory_order_relaxed);
  s.requestsInFlight = requestsInFlight_.load(std::memory_order_relaxed);
  s.requestsEnded = requestsEnded_.load(std::memory_order_relaxed);
  s.listBytesRead = listBytesRead_.load(std::memory_order_relaxed);
  s.listBytesTotal = listBytesTotal_;
  s.listSizesKnown = listSizesKnown_.load(std::memory_order_relaxed);
  std::lock_guard lock(mu_);
  s.archiving = archiving_;
  return s;
}

ProgressDrawer::ProgressDrawer(const ProgressBoard& board, const RunCounters& counters, const StopFlag& stop,
                               ProgressClock::time_point start)
    : board_(board), counters_(counters), stop_(stop), history_(start) {
  if (!startStatusLine()) return;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    stopStatusLine();  // the status line is a courtesy: the run goes on without it
  }
}

void ProgressDrawer::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    // Set under the lock so that run() cannot miss the wake-up between testing the flag and going
    // to sleep.
    stopping_ = true;
  }
  wake_.notify_one();
  // Joined after the lock is released, since run() has to take mu_ again before it can leave its
  // wait.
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
    ProgressSnapshot current = board_.snapshot(counters_);
    drawStatusLine(formatProgress(current, history_.add(ProgressClock::now(), current)));
    lock.lock();
  }
  lock.unlock();
  stopStatusLine();
}
