// Fetches a list's lines: one event loop on the list's thread over one libcurl multi handle,
// which is the list's own connection pool. At most reqThreads lines are in flight; the next
// line is pulled only when a request slot is free, so memory does not grow with the list. The
// loop waits only in curl_multi_poll: a page that ends while the worker pool is full waits in
// the loop, still holding its slot, and is handed over in a later turn.
// Each line in flight is a passive record the loop drives through its redirect hops; its
// deadline (timeoutThreshold seconds from taking the slot; none when that is 0 or below)
// cancels it wherever it is.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "lists/page_saver.h"
#include "run/run_env.h"

// A list's shared record. Owned by handleFile and used on the list's thread only, where the
// loop runs: the saver's jobs run on the pool's threads, but each takes what it needs with its
// page and none of them touches this record.
struct ListContext {
  std::string name;     // the list's directory, where page files go
  uint64_t urlCount = 1;  // the number the next response of the list gets: its page number
  RunEnv& env;
  PageSaver& saver;     // takes each finished page: its file, index line and compression
};

// Gives the next line of the list, or false when there are no more.
using NextLine = std::function<bool(std::string& line)>;

// Fetches every line nextLine gives and returns when there are no more lines and every
// transfer, cancelled ones included, has ended. Skipped lines are dropped silently; line
// errors and timeouts are logged (and errors counted) here; each response is numbered and
// handed to ctx.saver when it ends (in the order the pages ended), which saves
// "<name>/<n>.html" and its index line. A body
// stays in memory until then unless it grows past 256 KiB; the loop then streams it to its
// file itself. A redirect is followed no further than a list line could go: a Location, or
// the URL it leads to, longer than kMaxUrlBytes ends the line with an error.
// REQUIRES: lines of at most kMaxLineBytes.
// An error means libcurl itself failed ("curl_multi_poll: <reason>"): the lines in flight
// are dropped unreported, no further line is taken, and the caller reports the list.
// Once ctx.env.stop is set (seen within about 100 ms), no further line is taken and every
// transfer in flight, and every page not yet handed over, is dropped at whatever stage, its
// page file (if any) closed, with no log entry and no index line; fetchLines then returns no
// error, and the caller tells the stop by the flag.
MaybeError fetchLines(ListContext& ctx, const NextLine& nextLine);

