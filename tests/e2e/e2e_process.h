// Starts the built pagetrove in the background, for tests that act on it while it runs (send
// it signals) or start it under a descriptor limit of their own.
#pragma once

#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

#include "support/temp_dir.h"

class RunningProgram {
 public:
  struct Options {
    rlim_t openFilesSoftLimit = 0;  // 0: inherited
  };
  struct Ended {
    bool exited = false;  // ended by exit(), with status
    int status = -1;
    int signal = 0;  // the signal that killed it, when not exited
    std::string out, err;
    std::vector<std::string> outLines() const;
  };

  // Runs pagetrove with args in dir; standard output and error go to files of its own.
  RunningProgram(const std::string& dir, const std::vector<std::string>& args, Options options);
  RunningProgram(const std::string& dir, const std::vector<std::string>& args)
      : RunningProgram(dir, args, Options{}) {}
  // Kills and reaps the program if it is still running.
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  void sendSignal(int signo);
  // Waits until the program ends; after timeoutSeconds kills it and fails the test.
  Ended wait(int timeoutSeconds = 120);

 private:
  TempDir outputDir_;
  pid_t pid_ = -1;
};
