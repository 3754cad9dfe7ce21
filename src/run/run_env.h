// What every list task shares with the rest of the run: read-only settings, the error log and
// the counters. The driver owns all three and outlives every list task.
#pragma once

#include "run/error_log.h"
#include "run/run_counters.h"
#include "run/settings.h"

struct RunEnv {
  const Settings& settings;
  ErrorLog& log;
  RunCounters& counters;
};
