// Starts the built pagetrove for a test: in a directory, with its arguments, changes to the
// environment, resource limits and the standard streams the test gives it.
#pragma once

#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

// A limit the program runs under (setrlimit), soft and hard alike, so that it cannot raise it.
// With RLIMIT_FSIZE, SIGXFSZ is ignored: a write past the limit fails with EFBIG instead.
struct ResourceLimit {
  int resource;  // RLIMIT_NOFILE, RLIMIT_FSIZE, ...
  rlim_t value;
};

struct ProgramStart {
  // "NAME=value" sets NAME in place of the test's own; "NAME" alone leaves it unset.
  std::vector<std::string> env;
  std::vector<ResourceLimit> limits;
  rlim_t openFilesSoftLimit = 0;  // 0: inherited; the hard limit stays as it is
  int stdoutFd = -1;              // the program's standard output; -1: the test's
  int stderrFd = -1;
  bool closedOut = false;         // started with standard output closed
  bool hangupIgnored = false;     // started with SIGHUP ignored, as nohup starts it; else default
};

// Forks and runs pagetrove with args in dir. Returns its pid, or -1 after failing the test.
pid_t startProgram(const std::string& dir, const std::vector<std::string>& args, const ProgramStart& start = {});
