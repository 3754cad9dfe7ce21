// Runs the built pagetrove binary in a directory and captures what it printed.
#pragma once

#include <map>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "support/program.h"

struct RunOutput {
  int status = -1;  // exit status, or -1 when it did not exit normally
  long maxRssKiB = 0;  // the child's peak resident memory (ru_maxrss)
  std::string out;
  std::string err;
  std::vector<std::string> outLines() const;
};

// Runs pagetrove with args in dir; extraEnv entries ("NAME=value") are added to the
// environment. Kills it after timeoutSeconds.
RunOutput runProgram(const std::string& dir, const std::vector<std::string>& args,
                     const std::vector<std::string>& extraEnv = {}, int timeoutSeconds = 120,
                     const std::vector<ResourceLimit>& limits = {});

// The environment entries that preload the shared library at libPath into the program (ahead
// of a sanitizer's runtime, which is fine for these small shims).
std::vector<std::string> preloadEnv(const std::string& libPath);

// The log's entries with the "ERROR: YYYY/MM/DD HH:MM:SS " prefix removed; a line not in that
// form fails the test.
std::vector<std::string> logMessages(const std::string& dir);

// Splits text into lines at '\n' (a final '\n' ends the last line).
std::vector<std::string> splitLines(const std::string& text);

// The entries of a ZIP archive, name -> data; fails the test when it cannot be read.
std::map<std::string, std::string> archiveFiles(const std::string& zipPath);

// One run over a single list "list.txt" and what it left: the output and the archive.
struct ListRun : RunOutput {
  std::map<std::string, std::string> files;  // entries of list.zip; empty when it was not made
  // The lines of list/index.txt; empty when the archive holds none.
  std::vector<std::string> index() const;
  // The data of list/<n>.html, or "<missing>".
  std::string page(int n) const;
};

// Writes dir/list.txt with one line per entry of lines, runs pagetrove there with args and
// extraEnv (as runProgram), expects exit status 0 and reads back list.zip when it exists.
ListRun runList(const std::string& dir, const std::vector<std::string>& lines,
                const std::vector<std::string>& args = {"-q"},
                const std::vector<std::string>& extraEnv = {},
                const std::vector<ResourceLimit>& limits = {});
