/*
 * Builds the argument and environment arrays first, then forks, adjusts the child and replaces it
 * with the program. Allocating before the fork matters because another thread may hold the heap
 * lock at that moment. The child reports its own failures by exit status: 125 for streams and
 * limits, 126 for the directory, 127 for the exec.
 */
#include "support/program.h"

#include <csignal>
#include <string_view>
#include <unistd.h>

#include <gtest/gtest.h>

extern char** environ;

pid_t startProgram(const std::string& dir, const std::vector<std::string>& args, const ProgramStart& start) {
  auto nameOf = [](std::string_view e) { return e.substr(0, e.find('=')); };
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    bool changed = false;
    for (const auto& x : start.env) changed = changed || nameOf(x) == nameOf(*e);
    if (!changed) envStrings.emplace_back(*e);
  }
  // A bare NAME was dropped from the inherited set above and is not added back; "NAME=" sets it to
  // empty.
  for (const auto& x : start.env) {
    if (x.find('=') != std::string::npos) envStrings.push_back(x);
  }
  // Pointers are taken only once envStrings is complete, since growing it could move the strings.
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings{"pagetrove"};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    if (start.stdoutFd >= 0 && dup2(start.stdoutFd, STDOUT_FILENO) < 0) _exit(125);
    if (start.stderrFd >= 0 && dup2(start.stderrFd, STDERR_FILENO) < 0) _exit(125);
    if (start.closedOut) close(STDOUT_FILENO);
    // Whatever the test runner itself was started with.
    signal(SIGHUP, start.hangupIgnored ? SIG_IGN : SIG_DFL);
    // These come before the soft limit below, which must fit under any hard limit set here. An
    // ignored signal stays ignored across execve.
    for (const auto& limit : start.limits) {
      rlimit value{limit.value, limit.value};
      if (setrlimit(limit.resource, &value) != 0) _exit(125);
      if (limit.resource == RLIMIT_FSIZE) signal(SIGXFSZ, SIG_IGN);
    }
    if (start.openFilesSoftLimit != 0) {
      rlimit limit;
      if (getrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(125);
      limit.rlim_cur = start.openFilesSoftLimit;
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(125);
    }
    if (chdir(dir.c_str()) != 0) _exit(126);
    execve(PAGETROVE_BIN, argv.data(), envp.data());
    // _exit skips the exit handlers and stream buffers copied from the test runner.
    _exit(127);
  }
  if (pid < 0) ADD_FAILURE() << "fork failed";
  return pid;
}
