// What every list task shares with the rest of the run: read-only settings, the error log, the
// counters and the reporter that keeps them in step, the stop flag, the worker pool that saves
// and compresses pages, and the progress board. The driver owns them all and outlives every
// list task.
#pragma once

#include "common/worker_pool.h"
#include "run/error_log.h"
#include "run/progress.h"
#include "run/reporter.h"
#include "run/run_counters.h"
#include "run/settings.h"
#include "run/stop_flag.h"

struct RunEnv {
  const Settings& settings;
  ErrorLog& log;
  RunCounters& counters;
  const StopFlag& stop;
  WorkerPool& workers;
  ProgressBoard& progress;  // for the status line on a terminal
  // Every error and timeout goes through it, which keeps the log and the counters in step.
  Reporter reporter{log, counters};
};
