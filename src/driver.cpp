#include "driver.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include <curl/curl.h>

#include "common/file.h"
#include "common/memory_budget.h"
#include "lists/list_processor.h"
#include "lists/working_dir.h"
#include "run/console.h"
#include "run/duration.h"
#include "run/error_log.h"
#include "run/progress.h"
#include "run/run_counters.h"
#include "run/run_env.h"
#include "run/settings.h"

namespace {

void printFatal(const std::string& message) {
  printErrorLine(formatStamp(std::time(nullptr)) + " " + message);
}

// "3 of 5 entries not written: write pagetrove.log: No space left on device".
std::string lostEntriesText(const LogLoss& loss) {
  return std::to_string(loss.lost) + " of " + std::to_string(loss.attempted) +
         (loss.attempted == 1 ? " entry" : " entries") + " not written: " + loss.reason;
}

// A standard stream the process was started without would be the first descriptor opened,
// and console lines would land in that file (the log, a page). Each gets /dev/null for
// reading in its place, so that writes to it fail as they would on a closed stream.
void fillClosedStandardStreams() {
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      ::close(null);
    }
  }
}

// Each transfer in flight holds a socket and, once answered, a page file; a soft limit such as
// 1024 would turn a large -r or -p into connects failing for want of descriptors. A failure
// leaves the limit as it was.
void raiseOpenFileLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &limit);
}

void listWorker(const ListTask& task, RunEnv& env) {
  auto reading = env.progress.startList(task.size);
  if (auto err = handleFile(task.fname, env, reading, task.nameClash, task.archiveLeftovers)) {
    env.reporter.reportListFailure(err->text);
  }
}

// Runs the tasks on min(pageThreads, tasks) threads; each thread takes the next task in
// listing order, so lists start in that order and at most pageThreads run at once. Once the
// run is to stop no task is taken; those left are reported as interrupted, in listing order,
// so that every list of the run is accounted for.
void runListTasks(const std::vector<ListTask>& tasks, RunEnv& env) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; !env.stop.requested() && (i = next.fetch_add(1)) < tasks.size();) listWorker(tasks[i], env);
  };
  size_t threadCount = static_cast<size_t>(std::min<int64_t>(env.settings.pageThreads, static_cast<int64_t>(tasks.size())));
  std::vector<std::thread> threads;
  threads.reserve(threadCount);
  for (size_t i = 0; i < threadCount; ++i) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer lists at once; with no thread at all, this one takes them
    }
  }
  if (threads.empty()) work();
  for (auto& t : threads) t.join();
  for (size_t i = std::min(next.load(), tasks.size()); i < tasks.size(); ++i) {
    env.reporter.reportListFailure("interrupted: " + tasks[i].fname);
  }
}

// Set while the run's handlers are installed; the handler may only touch lock-free atomics.
std::atomic<StopFlag*> stopFlagOfRun{nullptr};
std::atomic<int> stopSignalsSeen{0};
static_assert(std::atomic<StopFlag*>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// The first SIGINT, SIGTERM or SIGHUP asks the run to stop cleanly; a second SIGINT or
// SIGTERM ends the process at once by the signal's default action, as the user asked twice.
// A later SIGHUP changes nothing: a lost terminal sends it more than once (the terminal's
// hangup, then the shell's as it exits), which is no one asking twice.
extern "C" void onStopSignal(int signo) {
  if (stopSignalsSeen.fetch_add(1) > 0) {
    if (signo == SIGHUP) return;
    ::signal(signo, SIG_DFL);
    ::raise(signo);  // delivered as soon as the handler returns and unblocks it
    return;
  }
  if (StopFlag* stop = stopFlagOfRun.load()) stop->request(signo);
}

// Installs the stop handlers for its lifetime. SA_RESTART, so that no file operation of the
// run fails with EINTR; waits in poll(2) return early regardless, and every loop that waits
// also looks at the flag. A SIGHUP that the process was started to ignore (nohup) stays
// ignored: the user asked for the run to outlive the terminal.
class StopSignals {
 public:
  explicit StopSignals(StopFlag& stop) {
    stopFlagOfRun.store(&stop);
    stopSignalsSeen.store(0);
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    for (int signo : kSignals) sigaddset(&action.sa_mask, signo);
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < kSignals.size(); ++i) {
      sigaction(kSignals[i], nullptr, &previous_[i]);
      if (kSignals[i] == SIGHUP && previous_[i].sa_handler == SIG_IGN) continue;
      sigaction(kSignals[i], &action, nullptr);
    }
  }
  // A run stopped by a signal keeps ignoring hangups until the process ends, so that the
  // lost terminal's later one cannot kill it between here and the exit.
  ~StopSignals() {
    for (size_t i = 0; i < kSignals.size(); ++i) {
      if (kSignals[i] == SIGHUP && stopSignalsSeen.load() > 0) {
        ::signal(SIGHUP, SIG_IGN);
      } else {
        sigaction(kSignals[i], &previous_[i], nullptr);
      }
    }
    stopFlagOfRun.store(nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  static constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};
  std::array<struct sigaction, 3> previous_{};
};

}  // namespace

int runPagetrove(int argc, const char* const* argv) {
  fillClosedStandardStreams();
  ParsedOptions options = parseOptions(argc, argv);
  // Before anything else of the run: the version, an option error with the usage text, or
  // the arguments that the run goes on without.
  if (auto err = writeAll(STDOUT_FILENO, options.outputText, "/dev/stdout")) {
    printFatal("error writing standard output: " + err->text);
    return 1;
  }
  (void)writeAll(STDERR_FILENO, options.errorText, "standard error");  // nowhere to report it
  if (options.exitStatus) return *options.exitStatus;
  const Settings& settings = options.settings;
  raiseOpenFileLimit();
  StopFlag stop;
  StopSignals stopSignals(stop);
  auto start = std::chrono::steady_clock::now();

  auto entries = listDir(".");
  if (!entries) {
    printFatal("error reading dir: " + entries.error().text);
    return 1;
  }
  auto log = ErrorLog::open(kLogFileName);
  if (!log) {
    printFatal("error creating log file: " + log.error().text);
    return 1;
  }

  // libcurl writes to sockets with MSG_NOSIGNAL where it can, but not everywhere.
  std::signal(SIGPIPE, SIG_IGN);
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    printFatal("error starting the HTTP client");
    return 1;
  }

  RunCounters counters;
  WorkerPool workers;
  std::vector<ListTask> tasks = listTasks(*entries);
  // Lists side by side each make TLS connections, which allocate heavily: sharing main's one
  // arena, they waited on its lock (at -p 8 over 200 hosts, more CPU went to that lock than
  // to the transfers). Each list thread can have an arena of its own, and so can the pool's
  // workers, which allocate and free for every page they save: sharing one list's arena, they
  // and the list's thread waited on its lock (at -p 1, three context switches in four).
  // glibc fixes the count when a second thread first allocates, which is after this.
  int64_t listsAtOnce = std::min<int64_t>(settings.pageThreads, static_cast<int64_t>(tasks.size()));
  int64_t allocatingThreads = listsAtOnce + static_cast<int64_t>(workers.maxThreads());
  mallopt(M_ARENA_MAX, static_cast<int>(std::clamp<int64_t>(allocatingThreads, 1, static_cast<int64_t>(kMaxMallocArenas))));
  uint64_t listBytes = 0;
  for (const auto& task : tasks) listBytes += task.size;
  ProgressBoard progress(tasks.size(), listBytes);
  RunEnv env{settings, *log, counters, stop, workers, progress};
  ProgressDrawer drawer(progress, counters, stop, start);
  runListTasks(tasks, env);
  drawer.stop();  // the summary goes out on a clean terminal

  auto elapsed = std::chrono::steady_clock::now() - start;
  printLine("TOTAL FILES FETCHED: " + std::to_string(counters.total.load()));
  printLine("TOTAL ERRORS (check pagetrove.log for info): " + std::to_string(counters.totalErrs.load()));
  printLine("TOTAL TIME: " + formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)));
  curl_global_cleanup();
  // Lines or log entries were lost (a full disk, a closed pipe): the run did its work, but
  // whoever reads its output or its log must not take them for complete.
  bool outputLost = false;
  if (auto failure = standardOutputFailure()) {
    printFatal("error writing standard output: " + *failure);
    outputLost = true;
  }
  if (auto loss = log->losses()) {
    printFatal("error writing the log: " + lostEntriesText(*loss));
    outputLost = true;
  }
  // The shell's convention for a process ended by a signal, after a clean stop.
  if (stop.requested()) return 128 + stop.signal();
  return outputLost ? 1 : 0;
}
