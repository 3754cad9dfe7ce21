// Fetches a list's lines: one event loop on the list's thread over one libcurl multi handle,
// which is the list's own connection pool. At most reqThreads lines are in flight; the next
// line is pulled only when a request slot is free, so memory does not grow with the list.
// Each line in flight is a passive record the loop drives through its redirect hops; its
// deadline (timeoutThreshold seconds from taking the slot) cancels it wherever it is.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/file.h"
#include "run/run_env.h"

// A list's shared record. Owned by handleFile; the loop runs on the same thread, so nothing
// here needs a lock.
struct ListContext {
  std::string name;     // the list's directory, where page files go
  Fd& index;            // "index.txt" in name, open for appending
  uint64_t urlCount = 1;  // the number the next response gets
  RunEnv& env;
};

// Gives the next line of the list, or false when there are no more.
using NextLine = std::function<bool(std::string& line)>;

// Fetches every line nextLine gives and returns when there are no more lines and every
// transfer, cancelled ones included, has ended. Skipped lines are dropped silently; line
// errors and timeouts are logged (and errors counted) here; each response is saved as
// "<name>/<n>.html" with its index line.
void fetchLines(ListContext& ctx, const NextLine& nextLine);
