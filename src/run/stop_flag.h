// Set once when the run is to stop early (the first SIGINT, SIGTERM or SIGHUP). The signal handler
// sets it; every list's loop and the driver read it. Lock-free, so setting it is safe in a
// signal handler.
#pragma once

#include <atomic>

class StopFlag {
 public:
  // Async-signal-safe. The first signal number set is kept.
  void request(int signo) {
    int none = 0;
    signo_.compare_exchange_strong(none, signo);
  }
  bool requested() const { return signo_.load(std::memory_order_relaxed) != 0; }
  // The signal that stopped the run, or 0.
  int signal() const { return signo_.load(); }

 private:
  std::atomic<int> signo_{0};
  static_assert(std::atomic<int>::is_always_lock_free);
};
