// How the run is told that a line or a list went wrong. Each report writes one entry to the
// error log and moves one counter once, so that the summary's totals agree with the log:
// errors count in totalErrs; a line cut off by its deadline is logged and counted apart, as a
// timeout, never as an error. Any thread may report; the log and the counters serialise.
#pragma once

#include <string_view>

#include "run/error_log.h"
#include "run/run_counters.h"

class Reporter {
 public:
  // log and counters outlive the reporter and its copies.
  Reporter(ErrorLog& log, RunCounters& counters) : log_(log), counters_(counters) {}

  // An error that leaves the list going (a line's, or a read of the list), its text with any
  // password masked: one entry, one count in totalErrs.
  void reportError(std::string_view text);
  // A list that failed as a whole: as reportError, then its text as a line on standard output.
  void reportListFailure(std::string_view text);
  // A line whose deadline came first, password masked: the entry "timed out: <line>", one
  // count in timeouts, then "Aborting <line>" on standard output.
  void reportTimeout(std::string_view maskedLine);

 private:
  ErrorLog& log_;
  RunCounters& counters_;
};
