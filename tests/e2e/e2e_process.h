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
    std::vector<std::string> env;   // changes to the environment, as ProgramStart's
    // Where standard output and error go (opened for appending, created when missing, so both
    // may name one file); their Ended field then stays empty. Empty: a file of its own, read
    // back into Ended.
    std::string outPath, errPath;
    bool closedOut = false;  // started with standard output closed
    bool hangupIgnored = false;  // started with SIGHUP ignored, as under nohup
  };
  struct Ended {
    bool exited = false;  // ended by exit(), with status
    int status = -1;
    int signal = 0;  // the signal that killed it, when not exited
    std::string out, err;
    std::vector<std::string> outLines() const;
  };

  // Runs pagetrove with args in dir; standard output and error go where options say.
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
  bool ownOut_ = true, ownErr_ = true;  // the stream goes to outputDir_
  pid_t pid_ = -1;
};
