// The run-wide counters the closing summary prints. Any thread may bump them.
#pragma once

#include <atomic>
#include <cstdint>

struct RunCounters {
  std::atomic<uint64_t> total{0};      // responses received
  std::atomic<uint64_t> totalErrs{0};  // errors counted
  std::atomic<uint64_t> timeouts{0};   // lines aborted by their deadline (logged, not errors)

  void countFetched() { total.fetch_add(1, std::memory_order_relaxed); }
  void countError() { totalErrs.fetch_add(1, std::memory_order_relaxed); }
  void countTimeout() { timeouts.fetch_add(1, std::memory_order_relaxed); }
};
