#include "run/console.h"

#include <mutex>
#include <string>
#include <unistd.h>

#include "common/file.h"
#include "common/text.h"
#include "run/status_line.h"

namespace {

std::mutex consoleMutex;
std::optional<std::string> stdoutFailure;  // guarded by consoleMutex

void writeLineTo(int fd, std::string_view text) {
  // A list's bytes reach the console through URLs and file names; escaped, they cannot
  // steer the terminal.
  std::string line = escapeControlBytes(text);
  line.push_back('\n');
  std::lock_guard lock(consoleMutex);
  StatusLineGap gap(fd);  // a status line on the same terminal moves below this line
  MaybeError err = writeAll(fd, line, fd == STDOUT_FILENO ? "/dev/stdout" : "/dev/stderr");
  // Standard error has nowhere to report its own failures.
  if (err && fd == STDOUT_FILENO && !stdoutFailure) stdoutFailure = std::move(err->text);
}

}  // namespace

void printLine(std::string_view text) { writeLineTo(STDOUT_FILENO, text); }
void printErrorLine(std::string_view text) { writeLineTo(STDERR_FILENO, text); }

std::optional<std::string> standardOutputFailure() {
  std::lock_guard lock(consoleMutex);
  return stdoutFailure;
}
