/*
 * Runs the program as a child process whose output goes to files, which wait() reads back once the
 * child has ended. pid_ links the steps: it stays -1 when the output files cannot be opened, and
 * the destructor kills and reaps a child that wait() has not.
 */
#include "e2e/e2e_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/file.h"
#include "e2e/e2e_support.h"
#include "support/program.h"

std::vector<std::string> RunningProgram::Ended::outLines() const { return splitLines(out); }

RunningProgram::RunningProgram(const std::string& dir, const std::vector<std::string>& args, Options options) {
  ownOut_ = options.outPath.empty();
  ownErr_ = options.errPath.empty();
  std::string outPath = ownOut_ ? outputDir_.file("out") : options.outPath;
  std::string errPath = ownErr_ ? outputDir_.file("err") : options.errPath;

  // O_APPEND puts each write at the file's current end; two descriptors opened on one path have
  // separate offsets and would otherwise overwrite each other.
  Fd out(::open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  Fd err(::open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!out.isOpen() || !err.isOpen()) {
    ADD_FAILURE() << "cannot open " << outPath << " or " << errPath;
    return;
  }
  pid_ = startProgram(dir, args, {.env = options.env, .openFilesSoftLimit = options.openFilesSoftLimit,
                                  .stdoutFd = out.get(), .stderrFd = err.get(), .closedOut = options.closedOut,
                                  .hangupIgnored = options.hangupIgnored});
}

RunningProgram::~RunningProgram() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

void RunningProgram::sendSignal(int signo) {
  ASSERT_GT(pid_, 0);
  ASSERT_EQ(kill(pid_, signo), 0);
}

RunningProgram::Ended RunningProgram::wait(int timeoutSeconds) {
  Ended ended;
  if (pid_ <= 0) return ended;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  int status = 0;
  for (;;) {
    // WNOHANG returns 0 while the child runs, so the loop gets to check the deadline.
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (done < 0 && errno != EINTR) {
      ADD_FAILURE() << "waitpid failed";
      return ended;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "pagetrove did not finish in " << timeoutSeconds << " s";
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Once reaped, the pid may be given to another process, so the destructor must not signal it.
  pid_ = -1;
  ended.exited = WIFEXITED(status);
  // An exit with 2 gives exited true, status 2, signal 0; a death by SIGKILL gives false, -1, 9.
  ended.status = ended.exited ? WEXITSTATUS(status) : -1;
  ended.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  if (ownOut_) ended.out = readFile(outputDir_.file("out"));
  if (ownErr_) ended.err = readFile(outputDir_.file("err"));
  return ended;
}
