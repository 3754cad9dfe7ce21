/*
 * Runs the program as a child process and turns what it leaves behind (two output streams, an exit
 * status, a log, an archive) into plain values that tests compare. runList builds on runProgram
 * and archiveFiles, and the ListRun accessors read the map it filled. Problems met along the way
 * are recorded as non-fatal test failures, so callers still get a result, possibly a partial one.
 */
#include "e2e/e2e_support.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <regex>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/zip_reader.h"

// "a\n\nb" gives {"a", "", "b"}, "a\n" gives {"a"}, and an empty text gives no lines at all.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

std::vector<std::string> RunOutput::outLines() const { return splitLines(out); }

RunOutput runProgram(const std::string& dir, const std::vector<std::string>& args,
                     const std::vector<std::string>& extraEnv, int timeoutSeconds,
                     const std::vector<ResourceLimit>& limits) {
  RunOutput result;
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return result;
  }
  pid_t pid = startProgram(dir, args, {.env = extraEnv, .limits = limits, .stdoutFd = outPipe[1], .stderrFd = errPipe[1]});
  // The parent's copies of the write ends must go: while one is open, read would not report the
  // end of the output and the loop below would run into the timeout.
  close(outPipe[1]);
  close(errPipe[1]);
  if (pid < 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    return result;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  // Both pipes are drained together. Reading one to its end first could leave the child blocked on
  // the other once that pipe is full.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      ADD_FAILURE() << "pagetrove did not finish in " << timeoutSeconds << " s";
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A hangup without data must also lead to a read, since its result of 0 is what closes the
      // stream below.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        // poll skips negative descriptors, so a finished stream no longer wakes the loop.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  struct rusage usage {};
  // wait4 reaps the child and reports the resource usage of that child alone, not a maximum over
  // all children so far.
  wait4(pid, &status, 0, &usage);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.maxRssKiB = usage.ru_maxrss;
  return result;
}

std::vector<std::string> preloadEnv(const std::string& libPath) {
  // An AddressSanitizer build would otherwise refuse to start when another library is loaded
  // before its runtime.
  return {"LD_PRELOAD=" + libPath, "ASAN_OPTIONS=verify_asan_link_order=0"};
}

std::vector<std::string> logMessages(const std::string& dir) {
  static const std::regex entry(R"(ERROR: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*))");
  std::vector<std::string> messages;
  // A run without errors may leave no log, which counts as no messages rather than a failure.
  if (!fileExists(dir + "/pagetrove.log")) return messages;
  for (const auto& line : splitLines(readFile(dir + "/pagetrove.log"))) {
    std::smatch m;
    if (std::regex_match(line, m, entry)) {
      messages.push_back(m[1]);
    } else {
      ADD_FAILURE() << "not a log entry: " << line;
    }
  }
  return messages;
}

std::map<std::string, std::string> archiveFiles(const std::string& zipPath) {
  std::map<std::string, std::string> files;
  auto entries = readZip(zipPath);
  if (!entries) {
    ADD_FAILURE() << "cannot read " << zipPath << ": " << entries.error().text;
    return files;
  }
  // When an archive holds a name twice, the later entry replaces the earlier one.
  for (auto& e : *entries) files[e.name] = std::move(e.data);
  return files;
}

std::vector<std::string> ListRun::index() const {
  auto it = files.find("list/index.txt");
  return it == files.end() ? std::vector<std::string>{} : splitLines(it->second);
}

std::string ListRun::page(int n) const {
  auto it = files.find("list/" + std::to_string(n) + ".html");
  return it == files.end() ? "<missing>" : it->second;
}

ListRun runList(const std::string& dir, const std::vector<std::string>& lines,
                const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
                const std::vector<ResourceLimit>& limits) {
  std::string content;
  for (const auto& l : lines) content += l + "\n";
  writeFile(dir + "/list.txt", content);
  ListRun run;
  // Assigns only the base part of run; files is filled separately below. The timeout is spelled
  // out because limits comes after it in the parameter list.
  static_cast<RunOutput&>(run) = runProgram(dir, args, extraEnv, 120, limits);
  EXPECT_EQ(run.status, 0) << run.err;
  if (fileExists(dir + "/list.zip")) run.files = archiveFiles(dir + "/list.zip");
  return run;
}
