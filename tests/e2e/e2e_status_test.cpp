// The status line of the built binary: drawn on a pseudo-terminal standing in for the user's
// terminal, absent everywhere else, and never changing what standard output carries.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <regex>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_support.h"
#include "support/temp_dir.h"
#include "support/terminal_screen.h"
#include "support/test_server.h"

namespace {

using Lines = std::vector<std::string>;

constexpr int kColumns = 60;

// Everything the terminal received, shared with server handlers that wait for it or resize
// the window.
class TerminalBytes {
 public:
  void append(const char* data, size_t n) {
    {
      std::lock_guard lock(mu_);
      bytes_.append(data, n);
    }
    cv_.notify_all();
  }
  bool waitFor(const std::string& needle, std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return bytes_.find(needle) != std::string::npos; });
  }
  std::string all() const {
    std::lock_guard lock(mu_);
    return bytes_;
  }
  // The terminal and the program on it, once it runs.
  void attach(int master, pid_t pid) {
    std::lock_guard lock(mu_);
    master_ = master;
    pid_ = pid;
  }
  // Resizes the window as a user does: the new size, then SIGWINCH (the kernel sends it only
  // to a terminal's own session). The bytes received so far were shown at the old width.
  void resize(int columns) {
    std::lock_guard lock(mu_);
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = static_cast<unsigned short>(columns);
    EXPECT_EQ(ioctl(master_, TIOCSWINSZ, &ws), 0);
    kill(pid_, SIGWINCH);
    resizes_.push_back({bytes_.size(), columns});
  }
  // The logical lines a reflowing terminal of kColumns shows after it all.
  Lines screenLines() const {
    std::lock_guard lock(mu_);
    TerminalScreen screen(kColumns);
    size_t fed = 0;
    for (const auto& [at, columns] : resizes_) {
      screen.feed(std::string_view(bytes_).substr(fed, at - fed));
      screen.resize(columns);
      fed = at;
    }
    screen.feed(std::string_view(bytes_).substr(fed));
    return screen.lines();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string bytes_;
  int master_ = -1;
  pid_t pid_ = -1;
  std::vector<std::pair<size_t, int>> resizes_;  // at how many bytes, to how many columns
};

enum class Stdout { terminal, file, devNull, pipe, socket };

// Runs pagetrove in dir with standard error on a fresh pseudo-terminal of kColumns columns and
// standard output where stdoutTo says (read back into out but for the terminal and /dev/null),
// with TERM set to term (unset when null) and the entries of extraEnv ("NAME=value") added to
// its environment.
RunOutput runOnTerminal(const std::string& dir, const std::vector<std::string>& args, const char* term,
                        Stdout stdoutTo, TerminalBytes& terminal, const std::vector<std::string>& extraEnv = {}) {
  RunOutput result;
  winsize ws{};
  ws.ws_row = 24;
  ws.ws_col = kColumns;
  TempDir outDir;
  const std::string outFile = outDir.file("out");
  int master = -1, slave = -1, outPair[2] = {-1, -1};
  if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
    ADD_FAILURE() << "openpty failed";
    return result;
  }
  // Only the copies on the standard streams go to the program.
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  int stdoutFd = slave;
  if (stdoutTo == Stdout::pipe || stdoutTo == Stdout::socket) {
    int made = stdoutTo == Stdout::pipe ? pipe2(outPair, O_CLOEXEC)
                                        : socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, outPair);
    if (made != 0) {
      ADD_FAILURE() << "pipe or socketpair failed";
      return result;
    }
    stdoutFd = outPair[1];
  } else if (stdoutTo != Stdout::terminal) {
    stdoutFd = ::open(stdoutTo == Stdout::file ? outFile.c_str() : "/dev/null", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  }
  std::vector<std::string> env = extraEnv;
  env.push_back(term ? std::string("TERM=") + term : std::string("TERM"));
  pid_t pid = startProgram(dir, args, {.env = env,
                                       .stdoutFd = stdoutFd,
                                       .stderrFd = slave});
  terminal.attach(master, pid);
  if (stdoutFd != slave) close(stdoutFd);
  close(slave);
  if (pid < 0) {
    close(master);
    if (outPair[0] >= 0) close(outPair[0]);
    return result;
  }
  // The terminal reports EIO once the program and its copies of the slave are gone.
  pollfd fds[2] = {{master, POLLIN, 0}, {outPair[0], POLLIN, 0}};
  int open = outPair[0] >= 0 ? 2 : 1;
  while (open > 0) {
    int ready = poll(fds, 2, 120'000);
    if (ready == 0) {
      ADD_FAILURE() << "pagetrove did not finish";
      kill(pid, SIGKILL);
      break;
    }
    if (ready < 0 && errno != EINTR) break;
    for (auto& f : fds) {
      if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t n = read(f.fd, buf, sizeof buf);
      if (n > 0) {
        if (f.fd == master) {
          terminal.append(buf, static_cast<size_t>(n));
        } else {
          result.out.append(buf, static_cast<size_t>(n));
        }
      } else {
        close(f.fd);
        f.fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (stdoutTo == Stdout::file) result.out = readFile(outFile);
  return result;
}

// The status texts the terminal received, in order.
Lines drawnTexts(const std::string& bytes) {
  Lines texts;
  for (size_t at = bytes.find("\x1b[?7l"); at != std::string::npos; at = bytes.find("\x1b[?7l", at)) {
    at += 5;
    texts.push_back(bytes.substr(at, bytes.find("\x1b[J", at) - at));
  }
  return texts;
}

// True when text is made of whole status fields, none cut short.
bool wholeFields(const std::string& text) {
  static const std::regex kField(
      R"(lists \d+/\d+|\d+% read|[0-9hms.]+ left|\d+ waiting [0-9hms]+|\d+ pages?|[0-9.]+ pages/s|)"
      R"([0-9.]+ (B|KiB|MiB|GiB|TiB)/s|\d+ errors?|\d+ timeouts?|archiving [a-z.]+(, [a-z.]+)*)");
  size_t begin = 0;
  for (;;) {
    size_t end = text.find(" | ", begin);
    if (!std::regex_match(text.substr(begin, end - begin), kField)) return false;
    if (end == std::string::npos) return true;
    begin = end + 3;
  }
}

// Lines with the run's time, the one part that differs from run to run, made fixed.
Lines withoutTime(Lines lines) {
  for (auto& l : lines) {
    if (l.starts_with("TOTAL TIME: ")) l = "TOTAL TIME: <t>";
  }
  return lines;
}

// Three lists handled one after another: a.txt one quick page, b.txt one page that the server
// holds back until the terminal shows a.txt done (and, when asked, until the window has been
// made narrower and the line drawn again), c.txt a list that fails at its directory.
class Status : public ::testing::Test {
 protected:
  void SetUp() override {
    Response quick;
    quick.body = "quick page";
    server.on("/a", quick);
    server.onHandler("/slow", [this](const RecordedRequest&) {
      if (holdSlowPage) {
        EXPECT_TRUE(terminal.waitFor(aDoneAndBRead, std::chrono::seconds(60))) << "no status line drawn";
      }
      if (narrowTo > 0) {
        terminal.resize(narrowTo);
        // "lists 1/3" alone fits in 19 cells.
        EXPECT_TRUE(terminal.waitFor("\x1b[?7llists 1/3\x1b", std::chrono::seconds(60))) << "not drawn again";
      }
      Response r;
      r.body = "slow page";
      r.delayMs = slowPageDelayMs;
      return r;
    });
  }
  void writeLists(const TempDir& dir) {
    writeFile(dir.file("a.txt"), listA);
    writeFile(dir.file("b.txt"), listB);
    writeFile(dir.file("c.txt"), listC);
    mkdir(dir.file("c").c_str(), 0755);
  }
  // The same lists in a directory of their own, run with pipes only.
  RunOutput runWithoutTerminal() {
    TempDir plainDir;
    writeLists(plainDir);
    holdSlowPage = false;
    narrowTo = 0;
    return runProgram(plainDir.path(), kArgs, {"TERM=xterm"});
  }

  const std::vector<std::string> kArgs = {"-p", "1", "-r", "1"};
  TestServer server;
  TerminalBytes terminal;
  TempDir dir;
  const std::string listA = server.url("/a") + "\n", listB = server.url("/slow") + "\n", listC = server.url("/a") + "\n";
  // a.txt is done and b.txt's one line taken: the share of the three files read.
  const std::string aDoneAndBRead =
      "lists 1/3 | " + std::to_string((listA.size() + listB.size()) * 100 / (listA.size() + listB.size() + listC.size())) +
      "% read | ";
  // Read by the server's threads.
  std::atomic<bool> holdSlowPage{true};
  std::atomic<int> slowPageDelayMs{0};
  std::atomic<int> narrowTo{0};
};

TEST_F(Status, DrawnOnTheTerminalWhileStandardOutputIsUnchanged) {
  writeLists(dir);
  auto run = runOnTerminal(dir.path(), kArgs, "xterm", Stdout::file, terminal);
  ASSERT_EQ(run.status, 0);
  std::string bytes = terminal.all();
  Lines drawn = drawnTexts(bytes);
  EXPECT_TRUE(std::any_of(drawn.begin(), drawn.end(), [this](const std::string& d) {
    return d.starts_with(aDoneAndBRead) && d.find(" | 1 page | ") != std::string::npos;
  })) << bytes;
  EXPECT_TRUE(bytes.ends_with("\r\x1b[J")) << "cleared before the summary: " << bytes;
  for (const auto& d : drawn) {
    EXPECT_LE(d.size(), size_t{kColumns - 1}) << d;
    EXPECT_TRUE(wholeFields(d)) << d;
  }
  auto plain = runWithoutTerminal();
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(withoutTime(run.outLines()), withoutTime(plain.outLines()));
  EXPECT_TRUE(run.out.ends_with("\n"));
}

TEST_F(Status, ALargePageShowsItsBytesArriving) {
  Response big;
  big.body = std::string(2 << 20, 'b');
  big.stallAfterBytes = 1 << 20;
  big.stallMs = 3000;  // a dozen turns of the drawer
  server.on("/big", big);
  writeFile(dir.file("big.txt"), server.url("/big") + "\n");
  auto run = runOnTerminal(dir.path(), kArgs, "xterm", Stdout::devNull, terminal);
  ASSERT_EQ(run.status, 0);
  static const std::regex kArriving(R"(lists 0/1 \| .*\| [0-9.]+ (KiB|MiB)/s( \|.*)?)");
  Lines drawn = drawnTexts(terminal.all());
  EXPECT_TRUE(std::any_of(drawn.begin(), drawn.end(), [](const std::string& d) { return std::regex_match(d, kArriving); }))
      << terminal.all();
}

TEST_F(Status, AListThatGrowsWhileReadShowsNoShareOrEstimate) {
  const std::string list = dir.file("g.txt");
  server.onHandler("/first", [&](const RecordedRequest&) {
    EXPECT_TRUE(terminal.waitFor("lists 0/1 | 100% read | ", std::chrono::seconds(30))) << terminal.all();
    int fd = ::open(list.c_str(), O_WRONLY | O_APPEND);
    EXPECT_GE(fd, 0);
    std::string more = server.url("/second") + "\n";
    EXPECT_EQ(::write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
    ::close(fd);
    return Response{};
  });
  server.onHandler("/second", [this](const RecordedRequest&) {
    // Drawn only once the share is gone from the line: it showed 100% before.
    EXPECT_TRUE(terminal.waitFor("lists 0/1 | 1 page | ", std::chrono::seconds(30))) << terminal.all();
    return Response{};
  });
  writeFile(list, server.url("/first") + "\n");
  auto run = runOnTerminal(dir.path(), kArgs, "xterm", Stdout::file, terminal);
  EXPECT_EQ(run.status, 0);
}

TEST_F(Status, ConsoleLinesOnTheSameTerminalAreWrittenAboveIt) {
  writeLists(dir);
  auto run = runOnTerminal(dir.path(), kArgs, "xterm", Stdout::terminal, terminal);
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  std::string bytes = terminal.all();
  // By the time c.txt starts the status line is on the screen: the list's line clears it
  // and the status line comes back below.
  EXPECT_NE(bytes.find("\x1b[?7h\r\r\x1b[J-------> c.txt\r\n\r\x1b[?7llists "), std::string::npos) << bytes;
  EXPECT_EQ(withoutTime(terminal.screenLines()), withoutTime(runWithoutTerminal().outLines()));
}

// A window made narrower while the line is shown: a terminal that reflows wraps the line onto
// more rows, and none of them may stay above the lines that follow.
TEST_F(Status, ANarrowerWindowKeepsNothingOfTheLongerLine) {
  narrowTo = 20;
  writeLists(dir);
  auto run = runOnTerminal(dir.path(), kArgs, "xterm", Stdout::terminal, terminal);
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(withoutTime(terminal.screenLines()), withoutTime(runWithoutTerminal().outLines())) << terminal.all();
}

// Four pages of 2 MiB whose bodies stop halfway for longer than the wait the line shows: none
// is saved yet, and the line says what the requests are doing instead of estimating.
TEST_F(Status, PagesCountWhenSavedAndRequestsThatGetNothingShowTheirWait) {
  Response big;
  big.body = std::string(2 << 20, 'b');
  big.stallAfterBytes = 1 << 20;
  big.stallMs = 8000;  // the line shows waiting after 5 s
  server.on("/big", big, TestServer::Match::prefix);
  std::string list;
  for (int i = 0; i < 4; ++i) list += server.url("/big?" + std::to_string(i)) + "\n";
  writeFile(dir.file("big.txt"), list);
  auto run = runOnTerminal(dir.path(), {"-r", "4", "-t", "60"}, "xterm", Stdout::file, terminal);
  ASSERT_EQ(run.status, 0);
  static const std::regex kWaiting(R"(lists 0/1 \| 100% read \| 4 waiting [5-9]s \| 0 pages( \| .*)?)");
  Lines drawn = drawnTexts(terminal.all());
  EXPECT_TRUE(std::any_of(drawn.begin(), drawn.end(), [](const std::string& d) {
    return std::regex_match(d, kWaiting);
  })) << terminal.all();
  for (const auto& d : drawn) EXPECT_TRUE(wholeFields(d)) << d;
}

struct QuietCase {
  const char* name;
  const char* term;  // nullptr: TERM unset
  Stdout stdoutTo;
  bool noThreads = false;  // no thread can be started, so neither can the drawer's
};

constexpr QuietCase kQuietCases[] = {
    {"dumb terminal", "dumb", Stdout::file},
    {"TERM unset", nullptr, Stdout::file},
    {"TERM empty", "", Stdout::file},
    // A reader such as tee may copy the lines onto the same terminal, into the status line.
    {"standard output a pipe", "xterm", Stdout::pipe},
    {"standard output a socket", "xterm", Stdout::socket},
    {"no thread for the status line", "xterm", Stdout::file, true},
};

TEST_F(Status, NothingIsDrawnWithoutAUsableTerminal) {
  holdSlowPage = false;
  slowPageDelayMs = 4 * 250;  // long enough for several turns of the drawer
  writeLists(dir);
  auto piped = runProgram(dir.path(), kArgs, {"TERM=xterm"});
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.err, "") << "standard error is a pipe";
  for (const auto& c : kQuietCases) {
    TempDir caseDir;
    writeLists(caseDir);
    TerminalBytes quiet;
    std::vector<std::string> env;
    if (c.noThreads) env = preloadEnv(FAIL_THREADS_LIB);
    auto run = runOnTerminal(caseDir.path(), kArgs, c.term, c.stdoutTo, quiet, env);
    EXPECT_EQ(run.status, 0) << c.name;
    EXPECT_EQ(quiet.all(), "") << c.name;
    EXPECT_EQ(withoutTime(run.outLines()), withoutTime(piped.outLines())) << c.name;
  }
}

}  // namespace
