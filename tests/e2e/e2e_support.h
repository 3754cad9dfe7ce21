// Runs the built pagetrove binary in a directory and captures what it printed.
#pragma once

#include <string>
#include <vector>

struct RunOutput {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
  std::vector<std::string> outLines() const;
};

// Runs pagetrove with args in dir; extraEnv entries ("NAME=value") are added to the
// environment. Kills it after timeoutSeconds.
RunOutput runProgram(const std::string& dir, const std::vector<std::string>& args,
                     const std::vector<std::string>& extraEnv = {}, int timeoutSeconds = 120);

// The log's entries with the "ERROR: YYYY/MM/DD HH:MM:SS " prefix removed; a line not in that
// form fails the test.
std::vector<std::string> logMessages(const std::string& dir);

// Splits text into lines at '\n' (a final '\n' ends the last line).
std::vector<std::string> splitLines(const std::string& text);

#include <map>

// The entries of a ZIP archive, name -> data; fails the test when it cannot be read.
std::map<std::string, std::string> archiveFiles(const std::string& zipPath);
